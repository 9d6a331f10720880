#include "platform/windows/system/wide_text.hpp"

#include "core/text/path_text.hpp"

namespace vantor {

// Paths are UTF-16 on Windows, so the core's path conversions are exactly these.
std::wstring wide_from_utf8(std::string_view text) {
  return path_from_text(text).native();
}

std::string utf8_from_wide(std::wstring_view text) {
  return path_text(std::filesystem::path(std::wstring(text)));
}

}  // namespace vantor
