#pragma once

#include "core/ports/environment.hpp"

namespace vantor::linux_edition {

// The kernel's getrandom(); blocks only until the pool is first initialised.
// Threads: any.
class KernelRandom final : public SecureRandom {
 public:
  void fill(std::span<std::byte> out) override;
};

}  // namespace vantor::linux_edition
