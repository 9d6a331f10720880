#pragma once

#include <string>
#include <string_view>

namespace vantor {

// Letter case as the platform maps it, for comparing file names whatever case the user
// typed them in: full Unicode case mapping with the root locale where a library offers it
// (one character may become several, as U+00DF becomes "SS" in upper case), the system's
// own invariant mapping where file names are compared by it. The user's language never
// changes the result. Ill-formed UTF-8 becomes U+FFFD.
//
// Threads: any; no shared state.
class TextCase {
 public:
  virtual ~TextCase() = default;
  virtual std::string lower(std::string_view text) = 0;
  virtual std::string upper(std::string_view text) = 0;
};

}  // namespace vantor
