/*
 * Decodes, encodes, checks and repairs UTF-8. One stepping function judges each sequence, and both
 * the validity check and the prefix function walk a text by adding up the lengths it returns.
 * Repair is the prefix function with a limit that cannot cut anything off. Because every step is
 * at least one byte long, these walks end on any input.
 */
#include "core/text/utf8.hpp"

namespace vantor {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool in_range(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

}  // namespace

// The position must lie inside the text, since the lead byte is read without a bounds check.
Utf8Step utf8_step(std::string_view text, std::size_t position) {
  const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte_at(position);
  if (lead < 0x80)
    return {lead, 1, true};

  // The well-formed table of the Unicode standard: the first continuation byte's range
  // depends on the lead byte, which excludes overlongs, surrogates and values past
  // U+10FFFF.
  std::size_t continuation_count = 0;
  unsigned char first_low = 0x80;
  unsigned char first_high = 0xBF;
  char32_t scalar = 0;
  if (in_range(lead, 0xC2, 0xDF)) {
    continuation_count = 1;
    scalar = lead & 0x1F;
  } else if (in_range(lead, 0xE0, 0xEF)) {
    continuation_count = 2;
    scalar = lead & 0x0F;
    if (lead == 0xE0)
      first_low = 0xA0;
    if (lead == 0xED)
      first_high = 0x9F;
  } else if (in_range(lead, 0xF0, 0xF4)) {
    continuation_count = 3;
    scalar = lead & 0x07;
    if (lead == 0xF0)
      first_low = 0x90;
    if (lead == 0xF4)
      first_high = 0x8F;
  } else {
    // Reached by stray continuation bytes, by C0 and C1, and by F5 and above, none of which can
    // begin a sequence.
    return {kReplacement, 1, false};
  }

  std::size_t length = 1;
  for (std::size_t k = 0; k < continuation_count; ++k) {
    const std::size_t i = position + length;
    // A sequence cut off by the end of the text is one step: E2 82 at the end returns length 2 and
    // becomes a single U+FFFD.
    if (i >= text.size())
      return {kReplacement, length, false};
    // ED A0 80, an encoded surrogate, fails here at A0 with length 1. A0 and 80 then fail as lead
    // bytes, so repair gives three U+FFFD.
    const unsigned char low = k == 0 ? first_low : 0x80;
    const unsigned char high = k == 0 ? first_high : 0xBF;
    if (!in_range(byte_at(i), low, high))
      return {kReplacement, length, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    scalar = (scalar << 6) | (byte_at(i) & 0x3F);
    ++length;
  }
  return {scalar, length, true};
}

// Expects a real scalar value. Surrogates and values past U+10FFFF are not filtered here, so
// callers must replace them first.
void append_utf8(std::string& out, char32_t scalar) {
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    out += static_cast<char>(0xC0 | (scalar >> 6));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    out += static_cast<char>(0xE0 | (scalar >> 12));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (scalar >> 18));
    out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  }
}

std::string utf8_prefix(std::string_view text, std::size_t max_scalars) {
  std::string out;
  out.reserve(text.size());
  std::size_t position = 0;
  for (std::size_t count = 0; count < max_scalars && position < text.size(); ++count) {
    const Utf8Step step = utf8_step(text, position);
    if (step.valid) {
      out.append(text.substr(position, step.length));
    } else {
      // A single bad byte grows to three here, so the result can be longer than the input and than
      // the space reserved.
      append_utf8(out, kReplacement);
    }
    position += step.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step step = utf8_step(text, i);
    if (!step.valid)
      return false;
    i += step.length;
  }
  return true;
}

std::string repair_utf8(std::string_view text) {
  // A text never holds more scalar values than bytes, so its size as the limit lets everything
  // through.
  return utf8_prefix(text, text.size());
}

}  // namespace vantor
