#include "platform/windows/system/url_launcher.hpp"

#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

#include "core/url/url.hpp"
#include "platform/windows/system/wide_text.hpp"

namespace vantor {

bool ShellUrlLauncher::open(const std::string& url) {
  // Any other scheme would start whatever program claims it (Explorer for file:).
  const auto checked = browser_address(url);
  if (!checked)
    return false;
  const std::wstring address = wide_from_utf8(*checked);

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
