#pragma once

#include <windows.h>

#include <WebView2.h>

#include <functional>
#include <string>

#include "core/ports/web_view_host.hpp"

namespace vantor::windows_edition {

// What each web view gets besides the host's own handling: the site on the app origin
// (the scheme handler) and the page <-> shell transport (the bridge channel with its invoke
// script). The program fills these from its SiteScheme and BridgeChannel; any left empty is
// skipped, so the host runs (and is tested) without them.
//
// Threads: every function runs on the UI thread.
struct WebViewAttachments {
  // Defines window.__vantorInvoke; added before every other script created with the
  // document, so the page's own scripts and the bridge find it.
  std::string invoke_script;
  // Right after the web view exists, before its first navigation.
  std::function<void(ICoreWebView2*, const WindowLabel&)> attach_scheme;
  std::function<void(ICoreWebView2*, const WindowLabel&)> attach_bridge;
  // A new main document replaced the page (ContentLoading): what the old one held is void.
  std::function<void(const WindowLabel&)> page_changed;
  // The window is being destroyed; its web view is still there.
  std::function<void(const WindowLabel&)> detach_bridge;
  std::function<void(const WindowLabel&)> detach_scheme;
};

}  // namespace vantor::windows_edition
