/*
 * Changes letter case by a round trip: UTF-8 to UTF-16, one LCMapStringEx call, and back to UTF-8.
 * Both public methods differ only in the flag they pass to map_case.
 */
#include "platform/windows/system/win32_text_case.hpp"

#include <windows.h>

#include "platform/windows/system/wide_text.hpp"

namespace vantor {
namespace {

std::string map_case(std::string_view text, DWORD how) {
  const std::wstring wide = wide_from_utf8(text);
  // LCMapStringEx treats a source length of zero as an error.
  if (wide.empty())
    return {};
  const int length = static_cast<int>(wide.size());
  // Case mapping keeps the number of UTF-16 units for every locale but a linguistic one.
  std::wstring mapped(wide.size(), L'\0');
  const int written = LCMapStringEx(LOCALE_NAME_INVARIANT, how, wide.data(), length, mapped.data(),
                                    length, nullptr, nullptr, 0);
  // A failed mapping gives the text back with its case unchanged.
  if (written <= 0)
    return utf8_from_wide(wide);
  mapped.resize(static_cast<std::size_t>(written));
  return utf8_from_wide(mapped);
}

}  // namespace

std::string Win32TextCase::lower(std::string_view text) {
  return map_case(text, LCMAP_LOWERCASE);
}

std::string Win32TextCase::upper(std::string_view text) {
  return map_case(text, LCMAP_UPPERCASE);
}

}  // namespace vantor
