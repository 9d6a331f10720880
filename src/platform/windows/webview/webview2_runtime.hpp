#pragma once

#include <string>

#include "core/result.hpp"

namespace vantor::windows_edition {

// The oldest WebView2 runtime the host accepts: the first with every interface the host
// asks for (shared buffers for document bytes, the print UI, external drops off).
inline constexpr std::wstring_view kMinimumRuntimeVersion = L"120.0.2210.55";

// Asks the WebView2 SDK's loader (WebView2Loader.dll beside the program) which runtime is
// installed. An error names the cause in words a bug report can quote: the loader missing,
// no runtime, or one older than the minimum. Never waits on anything but the loader.
// Threads: the main thread, before the event loop.
Result<std::string> find_webview2_runtime();

}  // namespace vantor::windows_edition
