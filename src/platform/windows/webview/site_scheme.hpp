#pragma once

#include <windows.h>

#include <WebView2.h>

#include <functional>
#include <memory>
#include <string>

#include "core/ports/web_view_host.hpp"
#include "core/serve/site_server.hpp"
#include "core/serve/worker_pool.hpp"
#include "platform/windows/webview/bridge_channel.hpp"

namespace vantor::windows_edition {

// The filter under which every request for the site reaches the shell.
inline constexpr wchar_t kSiteRequestFilter[] = L"https://vantor.localhost/*";

// Makes the web view's response object (ICoreWebView2Environment::CreateWebResourceResponse
// in the program); `headers` holds one "Name: value" per line.
using ResponseFactory =
    std::function<HRESULT(IStream* content, int status, const std::wstring& reason,
                          const std::wstring& headers, ICoreWebView2WebResourceResponse** out)>;

// Serves the app origin "https://vantor.localhost" to the web views from the site folder,
// through WebResourceRequested: no socket and no folder mapping. Each request takes a
// deferral, the core's serve() answers it on a worker (the UI thread never touches a file),
// and the response (status, reason, the server's headers, the body as a stream that reads
// the file piece by piece) is made and the deferral completed on the UI thread. Requests
// under /.vantor/ are the bridge's byte tickets and never reach the site.
//
// Threads: construct, attach, detach and handle on the UI thread. The scheme keeps its state
// alive in what it posts; it must go before the pool and the UI loop it was given.
class SiteScheme {
 public:
  // Responses made by the environment `environment` gives at the time (UI thread): the one
  // the web views come from, which changes when WebView2's browser process ends.
  SiteScheme(std::function<ICoreWebView2Environment*()> environment, const SiteRoot& root,
             WorkerPool& workers, PostToUi post_to_ui, BridgeChannel& bridge);
  SiteScheme(ResponseFactory make_response, const SiteRoot& root, WorkerPool& workers,
             PostToUi post_to_ui, BridgeChannel& bridge);
  ~SiteScheme();
  SiteScheme(const SiteScheme&) = delete;
  SiteScheme& operator=(const SiteScheme&) = delete;

  // Adds the site's filter for every kind of request source (workers included, where the
  // runtime can tell them) and serves the requests of window `label`'s web view.
  HRESULT attach(ICoreWebView2* webview, const WindowLabel& label);
  // Stops serving the window's web view; requests under way still get their answers.
  void detach(const WindowLabel& label);

  // One WebResourceRequested event of window `label`'s web view. Requests for other
  // origins are left to the web view.
  void handle(const WindowLabel& label, ICoreWebView2WebResourceRequestedEventArgs* args);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vantor::windows_edition
