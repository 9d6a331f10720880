/*
 * Turns web messages into dispatched calls and sends one answer back per call. A message is
 * stamped with the window's current page number, queued per window, parsed by pump() inline or on
 * a worker, and handed by take() to dispatch along with a responder. Answers return through
 * send(), which compares that stamp with the page shown at that moment. The shared State outlives
 * the channel object while posted work still refers to it, and its window map is touched on the UI
 * thread alone, so it has no lock.
 */
#include "platform/windows/webview/bridge_channel.hpp"

#include <cwchar>
#include <deque>
#include <expected>
#include <map>
#include <utility>
#include <variant>

#include "platform/windows/system/wide_text.hpp"
#include "platform/windows/webview/com_object.hpp"
#include "platform/windows/webview/com_support.hpp"
#include "platform/windows/webview/upload_body.hpp"
#include "platform/windows/webview/web_message.hpp"

namespace vantor::windows_edition {
namespace {

// One message as it arrived, not read yet. The text is the runtime's own allocation, handed
// on whole to whichever thread parses it.
struct Message {
  // Shared, so that copying a message into the worker's and the UI thread's closures copies a
  // pointer and not the text.
  std::shared_ptr<wchar_t> text;
  // In UTF-16 units, without the terminating zero.
  std::size_t length = 0;
  std::string source;  // the sender's URL
  // The window's page when the message arrived, not when it is parsed. The answer is checked
  // against it.
  std::uint64_t page = 0;

  // Valid while some copy of this message still holds the text.
  std::wstring_view view() const { return {text.get(), length}; }
};

// The web view takes UTF-16 while the answers are built as UTF-8. The result is shared and const,
// so it can be made on one thread and sent from another without a copy.
std::shared_ptr<const std::wstring> wide_message(const std::string& json) {
  return std::make_shared<const std::wstring>(wide_from_utf8(json));
}

}  // namespace

// Derives from enable_shared_from_this because closures posted to the pool and the UI loop must
// hold the state by themselves: the channel may be destroyed before they run.
struct BridgeChannel::State : std::enable_shared_from_this<State> {
  struct View {
    PostJson post_json;
    ComPtr<ICoreWebView2> webview;  // when attached to one: to unsubscribe
    EventRegistrationToken subscription{};
    // Messages in order of arrival, not yet handed to a parser. The one being parsed has already
    // been taken out.
    std::deque<Message> waiting;
    // While this is set, pump() starts nothing for the window, which is what keeps a small message
    // from overtaking a large one.
    bool reading = false;  // a message of this window is being parsed on a worker
  };

  State(WorkerPool& pool, PostToUi post, SecureRandom& random, Dispatch dispatch_calls)
      : workers(pool),
        post_to_ui(std::move(post)),
        tickets(random),
        dispatch(std::move(dispatch_calls)) {}

  void receive(const WindowLabel& label, ICoreWebView2WebMessageReceivedEventArgs* args);
  void pump(const WindowLabel& label);
  void take(const WindowLabel& label, const Message& message,
            std::expected<web_message::CallMessage, web_message::Refusal> decoded);
  void send(const WindowLabel& label, std::uint64_t page, const std::wstring& json);
  void send_later(const WindowLabel& label, std::uint64_t page,
                  std::shared_ptr<const std::wstring> json);
  Responder responder_for(const WindowLabel& label, std::uint64_t page, std::uint64_t id);
  UploadBody::Ask ask_for(const WindowLabel& label, std::uint64_t page, std::uint64_t id,
                          std::uint64_t size);

  WorkerPool& workers;
  PostToUi post_to_ui;
  // Guards itself with its own lock, so responders and upload requests may use it away from the UI
  // thread, unlike the window map.
  ByteTickets tickets;
  Dispatch dispatch;
  std::map<WindowLabel, View> views;  // UI thread only
};

void BridgeChannel::State::receive(const WindowLabel& label,
                                   ICoreWebView2WebMessageReceivedEventArgs* args) {
  // Both lookups must succeed: without a view there is no queue, and without a page number there
  // would be nothing to match the answer against.
  const auto view = views.find(label);
  const auto page = tickets.current_page(label);
  if (args == nullptr || view == views.end() || !page)
    return;
  CoTaskText json = take_text([&](LPWSTR* out) { return args->get_WebMessageAsJson(out); });
  if (!json)
    return;
  CoTaskText source = take_text([&](LPWSTR* out) { return args->get_Source(out); });
  Message message;
  // Measured before the next line releases the pointer, which leaves json null.
  message.length = std::wcslen(json.get());
  message.text = std::shared_ptr<wchar_t>(json.release(), CoTaskMemFreer());
  // A missing sender URL does not drop the call: it goes on with an empty one.
  message.source = source ? utf8_from_wide(source.get()) : std::string();
  message.page = *page;
  view->second.waiting.push_back(std::move(message));
  pump(label);
}

// Works the window's queue until it is empty or a large message is out on a worker. With A small,
// B large and C small waiting, A is dispatched at once, B goes to the pool and the loop ends. C
// stays queued until B's completion calls pump() again.
void BridgeChannel::State::pump(const WindowLabel& label) {
  for (;;) {
    // Looked up afresh each turn: a dispatched call may end the window meanwhile.
    auto view = views.find(label);
    if (view == views.end() || view->second.reading || view->second.waiting.empty())
      return;
    // Taken off the queue before it is dispatched, so a call that leads back into pump() cannot
    // handle the same message twice.
    Message message = std::move(view->second.waiting.front());
    view->second.waiting.pop_front();
    // The limit counts UTF-16 units, and a message of exactly that length is still parsed here.
    if (message.length <= web_message::kInlineTextLimit) {
      take(label, message, web_message::decode_call(message.view()));
      continue;
    }
    view->second.reading = true;
    workers.post([self = shared_from_this(), label, message] {
      auto decoded =
          std::make_shared<std::expected<web_message::CallMessage, web_message::Refusal>>(
              web_message::decode_call(message.view()));
      // Back to the UI thread, since both the window map and dispatch belong there. The result
      // travels in a shared pointer so that this closure can move it out even though its captures
      // are const.
      self->post_to_ui([self, label, message, decoded] {
        if (auto view = self->views.find(label); view != self->views.end())
          view->second.reading = false;
        // The flag is cleared before this and the queue resumes after it: pump() would return at
        // once if the flag were still set, and later messages must not be dispatched ahead of this
        // one.
        self->take(label, message, std::move(*decoded));
        self->pump(label);
      });
    });
    return;
  }
}

// Turns a parsed message into a call, or a refusal into an error answer. It checks the window but
// not the page: a call from a page since replaced is still dispatched, and send() drops its
// answer.
void BridgeChannel::State::take(
    const WindowLabel& label, const Message& message,
    std::expected<web_message::CallMessage, web_message::Refusal> decoded) {
  // The window may have been detached while a worker was parsing.
  if (!views.contains(label))
    return;
  if (!decoded) {
    // Without an id there is no promise to settle: the message was not a call of ours.
    if (decoded.error().id != 0)
      send(label, message.page,
           *wide_message(web_message::error_answer(decoded.error().id, decoded.error().text)));
    return;
  }
  CommandCall call;
  call.name = std::move(decoded->name);
  call.label = label;
  call.frame_url = message.source;
  call.headers = std::move(decoded->headers);
  // Tests whether a size was given, not its value: a raw body of 0 bytes is still a raw body and
  // leaves the arguments unset.
  if (decoded->body_size) {
    call.raw_body = std::make_shared<UploadBody>(
        *decoded->body_size, ask_for(label, message.page, decoded->id, *decoded->body_size));
  } else {
    call.arguments = std::move(decoded->arguments);
  }
  dispatch(std::move(call), responder_for(label, message.page, decoded->id));
}

void BridgeChannel::State::send(const WindowLabel& label, std::uint64_t page,
                                const std::wstring& json) {
  // Runs on the UI thread, where pages change too, so the page cannot be replaced between this
  // check and the post below. A window without a page compares unequal to any number.
  const auto view = views.find(label);
  // Only to the page that asked: a new page would take the answer for a call of its own.
  if (view == views.end() || tickets.current_page(label) != page)
    return;
  view->second.post_json(json);
}

void BridgeChannel::State::send_later(const WindowLabel& label, std::uint64_t page,
                                      std::shared_ptr<const std::wstring> json) {
  // The strong reference keeps the state until this has run. If the window has gone by then,
  // send() finds no view and does nothing.
  post_to_ui([self = shared_from_this(), label, page, json] { self->send(label, page, *json); });
}

Responder BridgeChannel::State::responder_for(const WindowLabel& label, std::uint64_t page,
                                              std::uint64_t id) {
  // The page and the id are fixed when the call is made, so an answer that comes after a reload
  // still carries the old page number and is dropped.
  return [self = shared_from_this(), label, page, id](CommandAnswer answer) {
    if (auto* bytes = std::get_if<SharedBytes>(&answer)) {
      // The ticket is issued on the UI thread, in the same turn as the message that names it, so
      // no page change can fall between the two.
      self->post_to_ui([self, label, page, id, bytes = std::move(*bytes)] {
        // A null pointer means the bytes could not be had and fails the call. Bytes of length 0
        // are not null and still get a ticket.
        if (!bytes) {
          self->send(label, page, *wide_message(web_message::error_answer(id, "read")));
          return;
        }
        const std::uint64_t size = bytes->size();
        const auto ticket = self->tickets.issue_bytes(label, page, bytes);
        // No ticket means the asking page has been replaced or closed, so there is nobody to tell.
        if (ticket)
          self->send(label, page, *wide_message(web_message::bytes_answer(id, *ticket, size)));
      });
      return;
    }
    // Written here, on the answering thread: a long answer costs the UI thread nothing.
    const std::string json =
        std::holds_alternative<CommandFailure>(answer)
            ? web_message::error_answer(id, std::get<CommandFailure>(answer).text)
            : web_message::json_answer(id, std::get<nlohmann::json>(answer));
    self->send_later(label, page, wide_message(json));
  };
}

UploadBody::Ask BridgeChannel::State::ask_for(const WindowLabel& label, std::uint64_t page,
                                              std::uint64_t id, std::uint64_t size) {
  // Holds the state weakly, so a command that keeps its upload body does not keep the channel's
  // state alive. Once the state is gone the request yields no slot.
  return [weak = weak_from_this(), label, page, id, size]() -> std::shared_ptr<UploadSlot> {
    const auto self = weak.lock();
    if (!self)
      return nullptr;
    auto upload = self->tickets.issue_upload(label, page, size);
    if (!upload)
      return nullptr;  // the page has gone: nobody is left to send the body
    // The ticket is already registered when the page learns of it, and the slot stores an early
    // arrival, so the page may send the body before the worker starts to wait.
    self->send_later(label, page, wide_message(web_message::upload_request(id, upload->ticket)));
    return upload->slot;
  };
}

BridgeChannel::BridgeChannel(WorkerPool& workers, PostToUi post_to_ui, SecureRandom& random,
                             Dispatch dispatch)
    : state_(std::make_shared<State>(workers, std::move(post_to_ui), random, std::move(dispatch))) {
}

BridgeChannel::~BridgeChannel() {
  // What is still posted holds the state; the web views must stop calling into it now.
  for (auto& [label, view] : state_->views) {
    if (view.webview)
      view.webview->remove_WebMessageReceived(view.subscription);
    // Also wakes workers that are waiting for an upload of this window, instead of leaving them to
    // their time limit.
    state_->tickets.close(label);
  }
  // Work that is still posted now finds no window, so it neither dispatches a call nor sends an
  // answer.
  state_->views.clear();
}

HRESULT BridgeChannel::attach(ICoreWebView2* webview, const WindowLabel& label) {
  if (webview == nullptr)
    return E_POINTER;
  ComPtr<ICoreWebView2> held(webview);
  auto handler = make_handler<ICoreWebView2WebMessageReceivedEventHandler>(
      IID_ICoreWebView2WebMessageReceivedEventHandler,
      [weak = std::weak_ptr<State>(state_), label](ICoreWebView2*,
                                                   ICoreWebView2WebMessageReceivedEventArgs* args) {
        if (const auto state = weak.lock())
          state->receive(label, args);
        return S_OK;
      });
  EventRegistrationToken subscription{};
  // Subscribes before the window's earlier attachment is touched, so a failure here leaves that
  // one as it was.
  const HRESULT result = held->add_WebMessageReceived(handler.get(), &subscription);
  if (FAILED(result))
    return result;
  // Captures a plain pointer: the view entry that stores this function also gets the owning
  // reference, just below. That has to come after this call, which first detaches the label and
  // would discard anything stored earlier.
  attach(label, [webview = held.Get()](const std::wstring& json) {
    webview->PostWebMessageAsJson(json.c_str());
  });
  auto& view = state_->views[label];
  view.webview = std::move(held);
  view.subscription = subscription;
  return S_OK;
}

void BridgeChannel::attach(const WindowLabel& label, PostJson post_json) {
  // A label in use again starts clean: the old subscription, tickets and queued messages go before
  // the new entry is made.
  detach(label);
  state_->views[label].post_json = std::move(post_json);
  state_->tickets.open_page(label);
}

void BridgeChannel::detach(const WindowLabel& label) {
  const auto view = state_->views.find(label);
  if (view == state_->views.end())
    return;
  // Null when the window was attached with a function alone, in which case there is no
  // subscription to remove.
  if (view->second.webview)
    view->second.webview->remove_WebMessageReceived(view->second.subscription);
  state_->tickets.close(label);
  state_->views.erase(view);
}

void BridgeChannel::page_changed(const WindowLabel& label) {
  // Skips unknown windows, which would otherwise get a page number without having a view. Messages
  // already queued stay and keep the old number.
  if (state_->views.contains(label))
    state_->tickets.open_page(label);
}

void BridgeChannel::receive(const WindowLabel& label,
                            ICoreWebView2WebMessageReceivedEventArgs* args) {
  state_->receive(label, args);
}

void BridgeChannel::serve_ticket(const WindowLabel& label, TicketRequest request,
                                 TicketRespond respond) {
  serve_ticket_request(state_->tickets, label, std::move(request), respond);
}

}  // namespace vantor::windows_edition
