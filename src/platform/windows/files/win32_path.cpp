#include "platform/windows/files/win32_path.hpp"

#include <windows.h>

#include <array>
#include <string_view>

namespace vantor {
namespace {

constexpr std::size_t kLongFrom = MAX_PATH - 12;
// The longest path Windows takes, `\\?\` included, in UTF-16 units. Checked here because
// not every implementation refuses a longer one (Wine cuts it and names another file).
constexpr std::size_t kLongest = 32767;

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

std::error_code invalid() {
  return std::make_error_code(std::errc::invalid_argument);
}

wchar_t ascii_upper(wchar_t c) {
  return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

bool equal_ignoring_ascii_case(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i]))
      return false;
  }
  return true;
}

// Windows reserves these names in every folder, whatever follows the first dot, and with
// spaces before that dot: "nul.docx" and "CON .txt" name devices.
bool is_device_name(std::wstring_view component) {
  std::wstring_view base = component.substr(0, component.find(L'.'));
  while (!base.empty() && base.back() == L' ')
    base.remove_suffix(1);
  static constexpr std::array<std::wstring_view, 6> kNames = {L"CON", L"PRN",    L"AUX",
                                                              L"NUL", L"CONIN$", L"CONOUT$"};
  for (std::wstring_view name : kNames) {
    if (equal_ignoring_ascii_case(base, name))
      return true;
  }
  // COM1..COM9 and LPT1..LPT9, also with the superscript digits ¹ ² ³, and COM0/LPT0.
  if (base.size() == 4 && (equal_ignoring_ascii_case(base.substr(0, 3), L"COM") ||
                           equal_ignoring_ascii_case(base.substr(0, 3), L"LPT"))) {
    const wchar_t digit = base[3];
    return (digit >= L'0' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' ||
           digit == L'\u00B3';
  }
  return false;
}

std::error_code check_component(std::wstring_view component) {
  if (component.empty() || component == L"." || component == L"..")
    return {};
  for (const wchar_t c : component) {
    if (c < 0x20 || std::wstring_view(L"<>:\"|?*").find(c) != std::wstring_view::npos)
      return invalid();
  }
  if (component.back() == L'.' || component.back() == L' ')
    return invalid();
  if (is_device_name(component))
    return invalid();
  return {};
}

// Skips `count` components (and the separators after them) from `at`.
std::size_t skip_components(std::wstring_view text, std::size_t at, int count) {
  for (int i = 0; i < count && at < text.size(); ++i) {
    while (at < text.size() && !is_separator(text[at]))
      ++at;
    while (at < text.size() && is_separator(text[at]))
      ++at;
  }
  return at;
}

}  // namespace

std::expected<std::wstring, std::error_code> win32_path(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  if (text.empty())
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  const auto too_long = std::make_error_code(std::errc::filename_too_long);
  if (text.size() > kLongest)
    return std::unexpected(too_long);

  const bool two_separators = text.size() >= 2 && is_separator(text[0]) && is_separator(text[1]);
  const bool verbatim = text.starts_with(L"\\\\?\\");
  // "\\.\", and "//?/" (which Windows treats like it): devices and pipes, never documents.
  if (two_separators && !verbatim && text.size() >= 4 && (text[2] == L'.' || text[2] == L'?') &&
      is_separator(text[3])) {
    return std::unexpected(invalid());
  }

  // Where the names start: after the drive, the share, or the volume of a verbatim path.
  std::size_t names = 0;
  if (verbatim) {
    const std::wstring_view rest = std::wstring_view(text).substr(4);
    names = equal_ignoring_ascii_case(rest.substr(0, 4), L"UNC\\") ? skip_components(text, 8, 2)
                                                                   : skip_components(text, 4, 1);
  } else if (two_separators) {
    names = skip_components(text, 2, 2);
  } else if (text.size() >= 2 && text[1] == L':') {
    names = 2;
  }
  for (std::size_t at = names; at < text.size();) {
    std::size_t end = at;
    while (end < text.size() && !is_separator(text[end]))
      ++end;
    if (auto error = check_component(std::wstring_view(text).substr(at, end - at)))
      return std::unexpected(error);
    at = end + 1;
  }
  if (verbatim)
    return text;

  std::wstring full(std::max<std::size_t>(text.size() + 1, MAX_PATH), L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(text.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0)
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);  // the size it needs, terminator included
  }
  if (full.size() < kLongFrom)
    return full;
  std::wstring extended =
      full.starts_with(L"\\\\") ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
  if (extended.size() > kLongest)
    return std::unexpected(too_long);
  return extended;
}

}  // namespace vantor
