#pragma once

#include "core/ports/text_case.hpp"

namespace vantor {

// Letter case as Windows maps it for the invariant locale (LCMapStringEx), the mapping its
// own file name comparisons follow: one UTF-16 unit for one, so "ß" keeps its case. The
// user's language never changes the result. Threads: any.
class Win32TextCase final : public TextCase {
 public:
  std::string lower(std::string_view text) override;
  std::string upper(std::string_view text) override;
};

}  // namespace vantor
