#include "platform/windows/system/url_launcher.hpp"

#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

#include <algorithm>
#include <string_view>

#include "core/url/url.hpp"
#include "platform/windows/system/wide_text.hpp"

namespace vantor {

namespace {

// The text itself must begin with the scheme, in any letter case, and hold nothing a
// parser would quietly drop or mend (spaces, control characters, non-ASCII, backslashes).
bool looks_like_web_address(std::string_view text) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  const auto starts = [&](std::string_view prefix) {
    return text.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(),
                                                     [&](char p, char t) { return p == lower(t); });
  };
  return (starts("http://") || starts("https://")) &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return c > 0x20 && c < 0x7f && c != '\\'; });
}

}  // namespace

bool ShellUrlLauncher::open(const std::string& url) {
  if (!looks_like_web_address(url))
    return false;
  const auto parsed = parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host ||
      parsed->host->empty())
    return false;
  const std::wstring address = wide_from_utf8(parsed->href());

  // The shell may hand the address to COM objects: it wants an apartment on this thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // Done before returning (this thread may end right after), and no error box of the
  // shell's own: a failure is the caller's to report.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = address.c_str();
  info.nShow = SW_SHOWNORMAL;
  const bool opened = ShellExecuteExW(&info) != FALSE;
  if (SUCCEEDED(com))
    CoUninitialize();
  return opened;
}

}  // namespace vantor
