#pragma once

#include <windows.h>

#include <WebView2.h>

#include <filesystem>

#include "core/result.hpp"
#include "platform/windows/webview/com_object.hpp"

namespace vantor::windows_edition {

// The one WebView2 environment of the process: the runtime found by the SDK's loader beside
// the program (loaded by hand, as the runtime check does), with its user data folder (page
// storage, caches) in `user_data_folder`, which is created when missing. Made once at
// start-up; every window's controller comes from it.
//
// An error names the cause: the loader missing, the folder that cannot be made, or the
// runtime's own refusal with its HRESULT.
//
// Threads: the UI thread, which must be a single-threaded apartment; waits in a nested
// message loop, where the runtime reports back.
Result<ComRef<ICoreWebView2Environment>> create_webview2_environment(
    const std::filesystem::path& user_data_folder);

// "0x80070005" and the like, for error texts.
std::string hresult_text(HRESULT result);

}  // namespace vantor::windows_edition
