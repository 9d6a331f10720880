#include "platform/windows/webview/webview2_runtime.hpp"

#include <windows.h>

#include <WebView2.h>

#include <cstdio>

#include "platform/windows/system/wide_text.hpp"
#include "platform/windows/webview/webview2_environment.hpp"

namespace vantor::windows_edition {

Result<std::string> find_webview2_runtime() {
  // Loaded by hand rather than imported, so that a missing loader is a start-up error with
  // a cause instead of the system's own refusal to start the program. Only the program's
  // own folder and System32 are searched: never the current folder.
  HMODULE loader =
      LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                     LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!loader)
    return fail("WebView2Loader.dll is missing beside the program");
  const auto get_version =
      reinterpret_cast<decltype(&GetAvailableCoreWebView2BrowserVersionString)>(
          reinterpret_cast<void*>(
              GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
  const auto compare = reinterpret_cast<decltype(&CompareBrowserVersions)>(
      reinterpret_cast<void*>(GetProcAddress(loader, "CompareBrowserVersions")));
  if (!get_version || !compare)
    return fail("WebView2Loader.dll lacks the runtime queries");

  LPWSTR version = nullptr;
  const HRESULT found = get_version(nullptr, &version);
  if (FAILED(found) || !version) {
    if (version)
      CoTaskMemFree(version);
    return fail("the Microsoft Edge WebView2 runtime is not installed (" + hresult_text(found) +
                ")");
  }
  const std::string text = utf8_from_wide(version);
  int order = 0;
  const HRESULT compared = compare(version, std::wstring(kMinimumRuntimeVersion).c_str(), &order);
  CoTaskMemFree(version);
  if (FAILED(compared))
    return fail("the WebView2 runtime reports an unreadable version " + text);
  if (order < 0) {
    return fail("the WebView2 runtime " + text + " is older than " +
                utf8_from_wide(kMinimumRuntimeVersion));
  }
  return text;
}

}  // namespace vantor::windows_edition
