#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantor {

// UTF-8 helpers for texts that arrive from pages, headers and file systems, none of
// which promise well-formed UTF-8. Threads: any; pure functions.

// One step through UTF-8 text: the scalar value at a position and how many bytes it
// takes. An ill-formed sequence is one step over its maximal valid prefix (at least one
// byte), the unit that becomes a single U+FFFD when text is repaired.
struct Utf8Step {
  char32_t scalar = 0;
  std::size_t length = 1;
  bool valid = false;
};

Utf8Step utf8_step(std::string_view text, std::size_t position);

// Whether the text is well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string repair_utf8(std::string_view text);

// At most `max_scalars` scalar values of the text, repaired as above (a replaced
// sequence counts as one).
std::string utf8_prefix(std::string_view text, std::size_t max_scalars);

// Appends a scalar value as UTF-8.
void append_utf8(std::string& out, char32_t scalar);

}  // namespace vantor
