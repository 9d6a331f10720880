#pragma once

#include <windows.h>

#include <WebView2.h>

#include <functional>
#include <memory>
#include <string>

#include "core/bridge/command_call.hpp"
#include "core/ports/environment.hpp"
#include "core/ports/web_view_host.hpp"
#include "core/serve/worker_pool.hpp"
#include "platform/windows/webview/ticket_requests.hpp"

namespace vantor::windows_edition {

using PostToUi = std::function<void(std::function<void()>)>;

// The page's calls into the shell over WebView2's web messages (web_message.hpp has the
// format), and the shell's answers back. Each message becomes a core CommandCall (name,
// window label, the sender's URL as frame_url, JSON arguments or a raw body and headers)
// for `dispatch`, whose Responder sends the one answer back: JSON, a failure text, or bytes
// through a one-time ticket the page fetches. A raw body stays in the page until the command
// writes it into its file: it is an UploadBody, which asks the page to POST it to an upload
// ticket and reads that request piece by piece on the command's worker.
//
// Messages are read and dispatched in their order within a window; a large one is parsed on
// a worker (the later ones of its window wait), small ones at once. Answers go only to the
// page that asked: after a reload or a navigation the old page's answers and tickets are void.
//
// Threads: construct, attach, detach, page_changed, receive and serve_ticket on the UI
// thread; `dispatch` is called there too; the responders it gets may be called from any
// thread. The channel keeps its state alive in what it posts, so it may go before the last
// of those run; it must go before the pool and the UI loop it was given.
class BridgeChannel {
 public:
  using Dispatch = std::function<void(CommandCall, Responder)>;
  // Sends one message (JSON text) into a window's page; UI thread.
  using PostJson = std::function<void(const std::wstring& json)>;

  BridgeChannel(WorkerPool& workers, PostToUi post_to_ui, SecureRandom& random, Dispatch dispatch);
  ~BridgeChannel();
  BridgeChannel(const BridgeChannel&) = delete;
  BridgeChannel& operator=(const BridgeChannel&) = delete;

  // Takes the calls of `webview`'s page for window `label` (WebMessageReceived) and answers
  // with PostWebMessageAsJson. Counts as the window's first page.
  HRESULT attach(ICoreWebView2* webview, const WindowLabel& label);
  // The same without a web view: answers go to `post_json`, messages come through receive().
  void attach(const WindowLabel& label, PostJson post_json);
  // The window ends: no more calls are taken, its tickets are void, answers are dropped.
  void detach(const WindowLabel& label);
  // The window's page is replaced (reload, navigation): the old page's tickets are void and
  // its outstanding answers are dropped.
  void page_changed(const WindowLabel& label);

  // One web message from the window's page, as WebView2 delivers it.
  void receive(const WindowLabel& label, ICoreWebView2WebMessageReceivedEventArgs* args);

  // A request under /.vantor/ from the window's web view (see ticket_requests.hpp).
  void serve_ticket(const WindowLabel& label, TicketRequest request, TicketRespond respond);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vantor::windows_edition
