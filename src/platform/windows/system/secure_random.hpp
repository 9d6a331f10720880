#pragma once

#include "core/ports/environment.hpp"

namespace vantor {

// The system's random generator: ProcessPrng from bcryptprimitives.dll (Windows 10 and
// later; what BCryptGenRandom itself calls, without its provider look-up), loaded once from
// System32 only; where the system lacks it (Wine), BCryptGenRandom with the system's
// preferred generator. It never returns without filling every byte: when neither works the
// process ends with a message, as a predictable token would guard nothing.
// Threads: any (the function pointer is resolved once, under the static's guard).
class SystemRandom final : public SecureRandom {
 public:
  void fill(std::span<std::byte> out) override;
};

}  // namespace vantor
