#pragma once

#include "core/ports/text_case.hpp"

namespace vantor {

// Full Unicode case mapping by ICU with the root locale (a Turkish locale would lower-case
// "I" to a dotless i). Threads: any.
class IcuTextCase final : public TextCase {
 public:
  std::string lower(std::string_view text) override;
  std::string upper(std::string_view text) override;
};

}  // namespace vantor
