/*
 * Converts between filesystem paths and UTF-8 text, choosing the work at compile time by the
 * path's unit type. With wchar_t units it translates between UTF-16 and UTF-8, putting U+FFFD
 * where a unit or byte sequence stands for no character. With byte units the text passes through
 * unchanged in both directions.
 */
#include "core/text/path_text.hpp"

#include <cstdint>
#include <type_traits>

#include "core/text/utf8.hpp"

namespace vantor {
namespace {

using PathUnit = std::filesystem::path::value_type;

// A template, so that only the branch of this platform's path units is compiled.
template <typename Unit>
std::string utf8_of(const std::basic_string<Unit>& units) {
  if constexpr (std::is_same_v<Unit, wchar_t>) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
      // Going through 16 bits first keeps the value of the unit from being sign-extended.
      const auto unit = static_cast<char32_t>(static_cast<std::uint16_t>(units[i]));
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size()) {
        const auto low = static_cast<char32_t>(static_cast<std::uint16_t>(units[i + 1]));
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra increment
          // then skips the low half, which has been used.
          append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          ++i;
          continue;
        }
      }
      // A high surrogate without its partner uses up one unit only, so the unit after it is still
      // read on its own.
      append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? U'\uFFFD' : unit);
    }
    return out;
  } else {
    return units;
  }
}

template <typename Unit>
std::filesystem::path path_of(std::string_view text) {
  if constexpr (std::is_same_v<Unit, wchar_t>) {
    std::wstring units;
    units.reserve(text.size());
    for (std::size_t position = 0; position < text.size();) {
      const Utf8Step step = utf8_step(text, position);
      const char32_t scalar = step.valid ? step.scalar : U'\uFFFD';
      // Values past 0xFFFF need two units: 0x1F600 less 0x10000 is 0xF600, whose upper bits give
      // D83D and whose lower ten bits give DE00.
      if (scalar >= 0x10000) {
        units += static_cast<wchar_t>(0xD800 + ((scalar - 0x10000) >> 10));
        units += static_cast<wchar_t>(0xDC00 + ((scalar - 0x10000) & 0x3FF));
      } else {
        units += static_cast<wchar_t>(scalar);
      }
      // The length is at least one even for an invalid step, so the loop always moves on.
      position += step.length;
    }
    return std::filesystem::path(std::move(units));
  } else {
    return std::filesystem::path(std::string(text));
  }
}

}  // namespace

std::string path_text(const std::filesystem::path& path) {
  return utf8_of(path.native());
}

std::string generic_path_text(const std::filesystem::path& path) {
  return utf8_of(path.generic_string<PathUnit>());
}

std::filesystem::path path_from_text(std::string_view text) {
  return path_of<PathUnit>(text);
}

}  // namespace vantor
