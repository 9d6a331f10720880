/*
 * Loads WebView2's loader at run time, asks it for an environment and waits in a message loop
 * until the completion handler has filled the outcome, so callers get an asynchronous answer as a
 * plain return value.
 */
#include "platform/windows/webview/webview2_environment.hpp"

#include <cstdio>
#include <memory>
#include <system_error>

#include "platform/windows/application/message_loop.hpp"

namespace vantor::windows_edition {

std::string hresult_text(HRESULT result) {
  // The prefix, eight digits and the terminating zero take 11 of the 16 characters.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

Result<ComRef<ICoreWebView2Environment>> create_webview2_environment(
    const std::filesystem::path& user_data_folder) {
  HMODULE loader =
      ::LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                       LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (loader == nullptr)
    return fail("WebView2Loader.dll is missing beside the program");
  const auto create =
      reinterpret_cast<decltype(&CreateCoreWebView2EnvironmentWithOptions)>(reinterpret_cast<void*>(
          ::GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
  if (create == nullptr)
    return fail("WebView2Loader.dll lacks CreateCoreWebView2EnvironmentWithOptions");

  std::error_code error;
  // A folder that already exists is no error, so only the error code is looked at, not the
  // returned bool.
  std::filesystem::create_directories(user_data_folder, error);
  if (error)
    return fail("the web view's data folder cannot be made", error);

  auto [handler, outcome] =
      completion_handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                         ICoreWebView2Environment>(
          IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler);
  const HRESULT started = create(nullptr, user_data_folder.c_str(), nullptr, handler.get());
  if (FAILED(started))
    return fail("the WebView2 environment cannot be created (" + hresult_text(started) + ")");
  if (!pump_until([&] { return outcome->finished; }))
    return fail("the program ended before the WebView2 environment was ready");
  // The call's immediate answer was checked above, this is the later one. A success code without
  // an environment counts as failure too and would read 0x00000000.
  if (FAILED(outcome->result) || !outcome->made)
    return fail("the WebView2 environment cannot be created (" + hresult_text(outcome->result) +
                ")");
  return outcome->made;
}

}  // namespace vantor::windows_edition
