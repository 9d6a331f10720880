/*
 * Answers the web views' WebResourceRequested events for the app origin. attach puts a filter and
 * a handler on a web view; the handler leads to State::handle, which reads the request, takes a
 * deferral and passes the work either to the bridge or to a worker that runs serve(). Both ways
 * return through post_to_ui to finish, which sets the response and completes the deferral. Work
 * under way holds State strongly and so outlives the SiteScheme, while the event handlers hold it
 * only weakly.
 */
#include "platform/windows/webview/site_scheme.hpp"

#include <charconv>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "core/app_identity.hpp"
#include "platform/windows/system/wide_text.hpp"
#include "platform/windows/webview/com_object.hpp"
#include "platform/windows/webview/com_support.hpp"
#include "platform/windows/webview/site_stream.hpp"

namespace vantor::windows_edition {
namespace {

char lower_ascii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds only A to Z, independent of the locale; bytes outside ASCII must match exactly.
bool same_ascii_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i]))
      return false;
  }
  return true;
}

// The path of a URI of the app origin ("/" when it has none), without query or fragment;
// nothing for any other origin.
std::optional<std::string> app_path(std::string_view uri) {
  if (uri.size() < kAppOrigin.size() ||
      !same_ascii_letters(uri.substr(0, kAppOrigin.size()), kAppOrigin))
    return std::nullopt;
  std::string_view rest = uri.substr(kAppOrigin.size());
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#')
    return std::nullopt;  // another host that merely begins alike, or a port
  // With no "?" or "#" the search gives npos and the whole rest stays. After the origin,
  // "/a.js?v=2#top" becomes "/a.js", and "?x=1" is cut to nothing and so becomes "/".
  rest = rest.substr(0, rest.find_first_of("?#"));
  return rest.empty() ? std::string("/") : std::string(rest);
}

// Header names are compared without regard to case; when a name occurs twice, the first value
// wins.
std::optional<std::string> header_value(const HeaderList& headers, std::string_view name) {
  for (const auto& [header, value] : headers) {
    if (same_ascii_letters(header, name))
      return value;
  }
  return std::nullopt;
}

// Accepts plain digits only, and the whole text must be used up: "12" gives 12, while "12a", "
// 12", "+1", "-1" and a number beyond 64 bits give nothing.
std::optional<std::uint64_t> decimal(const std::optional<std::string>& text) {
  if (!text || text->empty())
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size())
    return std::nullopt;
  return value;
}

// Headers that cannot be reached give an empty list, not an error, so the request is still served,
// just without them.
HeaderList read_headers(ICoreWebView2WebResourceRequest& request) {
  HeaderList headers;
  ComPtr<ICoreWebView2HttpRequestHeaders> all;
  ComPtr<ICoreWebView2HttpHeadersCollectionIterator> it;
  if (FAILED(request.get_Headers(all.GetAddressOf())) || !all ||
      FAILED(all->GetIterator(it.GetAddressOf())) || !it)
    return headers;
  BOOL has_current = FALSE;
  while (SUCCEEDED(it->get_HasCurrentHeader(&has_current)) && has_current) {
    // Both texts are allocated by the callee and owned here. Starting from null lets the two
    // CoTaskMemFree calls below run whether or not the getter succeeded, as freeing null does
    // nothing.
    LPWSTR name = nullptr;
    LPWSTR value = nullptr;
    if (SUCCEEDED(it->GetCurrentHeader(&name, &value)) && name != nullptr)
      headers.emplace_back(utf8_from_wide(name), value != nullptr ? utf8_from_wide(value) : "");
    CoTaskMemFree(name);
    CoTaskMemFree(value);
    BOOL has_next = FALSE;
    if (FAILED(it->MoveNext(&has_next)) || !has_next)
      break;
  }
  return headers;
}

// The core's own phrase comes first and the switch only fills gaps. A status known to neither gets
// the default text, while the number sent stays as it was.
std::string reason_for(int status) {
  if (const std::string_view phrase = reason_phrase(status); !phrase.empty())
    return std::string(phrase);
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Internal Server Error";
  }
}

// The line break goes between headers, not after the last: A=1 and B=2 become "A: 1\r\nB: 2", and
// an empty list gives an empty text.
std::wstring header_lines(const HeaderList& headers) {
  std::wstring lines;
  for (const auto& [name, value] : headers) {
    if (!lines.empty())
      lines += L"\r\n";
    lines += wide_from_utf8(name);
    lines += L": ";
    lines += wide_from_utf8(value);
  }
  return lines;
}

}  // namespace

// Has to be owned by a shared_ptr, as the SiteScheme constructor arranges, because handle calls
// shared_from_this.
struct SiteScheme::State : std::enable_shared_from_this<State> {
  // One web view's event registration. The token is only good for the web view that issued it, so
  // the two are kept together, and the reference keeps the web view there for the removal.
  struct Subscription {
    ComPtr<ICoreWebView2> webview;
    EventRegistrationToken token{};
  };

  // The root, the pool and the bridge are kept as references, so they must outlive every copy of
  // the state that posted work still holds, not just the SiteScheme.
  State(ResponseFactory factory, const SiteRoot& site_root, WorkerPool& pool, PostToUi post,
        BridgeChannel& channel)
      : make_response(std::move(factory)),
        root(site_root),
        workers(pool),
        post_to_ui(std::move(post)),
        bridge(channel) {}

  void handle(const WindowLabel& label, ICoreWebView2WebResourceRequestedEventArgs* args);

  // UI thread: the response goes to the web view, and the request is done.
  void finish(ICoreWebView2WebResourceRequestedEventArgs& args, ICoreWebView2Deferral& deferral,
              int status, const HeaderList& headers, IStream* body) {
    ComPtr<ICoreWebView2WebResourceResponse> response;
    if (SUCCEEDED(make_response(body, status, wide_from_utf8(reason_for(status)),
                                header_lines(headers), response.GetAddressOf())) &&
        response)
      args.put_Response(response.Get());
    // Completed even when no response could be made; otherwise the request would stay pending for
    // good.
    deferral.Complete();
  }

  ResponseFactory make_response;
  const SiteRoot& root;
  WorkerPool& workers;
  PostToUi post_to_ui;
  BridgeChannel& bridge;
  std::map<WindowLabel, Subscription> subscriptions;  // UI thread only
};

SiteScheme::SiteScheme(std::function<ICoreWebView2Environment*()> environment, const SiteRoot& root,
                       WorkerPool& workers, PostToUi post_to_ui, BridgeChannel& bridge)
    : SiteScheme(
          [environment = std::move(environment)](
              IStream* content, int status, const std::wstring& reason, const std::wstring& headers,
              ICoreWebView2WebResourceResponse** out) -> HRESULT {
            // Asked anew for each response, so that a replaced environment is picked up. Without
            // one the error reaches finish, which then completes the request with no response set.
            ICoreWebView2Environment* current = environment ? environment() : nullptr;
            if (current == nullptr)
              return E_POINTER;
            return current->CreateWebResourceResponse(content, status, reason.c_str(),
                                                      headers.c_str(), out);
          },
          root, workers, std::move(post_to_ui), bridge) {}

SiteScheme::SiteScheme(ResponseFactory make_response, const SiteRoot& root, WorkerPool& workers,
                       PostToUi post_to_ui, BridgeChannel& bridge)
    : state_(std::make_shared<State>(std::move(make_response), root, workers, std::move(post_to_ui),
                                     bridge)) {}

// Only the event registrations end here. Requests already taken keep the state through their own
// shared pointers and still finish.
SiteScheme::~SiteScheme() {
  for (auto& [label, subscription] : state_->subscriptions)
    subscription.webview->remove_WebResourceRequested(subscription.token);
  state_->subscriptions.clear();
}

HRESULT SiteScheme::attach(ICoreWebView2* webview, const WindowLabel& label) {
  if (webview == nullptr)
    return E_POINTER;
  // Workers (service, shared and dedicated) fetch the site too; only runtimes that know
  // source kinds let a filter name them, older ones see documents' requests only.
  ComPtr<ICoreWebView2_22> with_kinds;
  HRESULT result = webview->QueryInterface(IID_ICoreWebView2_22,
                                           reinterpret_cast<void**>(with_kinds.GetAddressOf()));
  // Exactly one of the two filters is added: the one that names source kinds where the interface
  // exists, the plain one otherwise.
  if (SUCCEEDED(result) && with_kinds) {
    result = with_kinds->AddWebResourceRequestedFilterWithRequestSourceKinds(
        kSiteRequestFilter, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
        COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL);
  } else {
    result = webview->AddWebResourceRequestedFilter(kSiteRequestFilter,
                                                    COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  }
  if (FAILED(result))
    return result;
  // The handler must not own the state: the state holds the web view and the web view holds the
  // handler, so a strong pointer would close a cycle that keeps all three alive.
  auto handler = make_handler<ICoreWebView2WebResourceRequestedEventHandler>(
      IID_ICoreWebView2WebResourceRequestedEventHandler,
      [weak = std::weak_ptr<State>(state_), label](
          ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
        if (const auto state = weak.lock())
          state->handle(label, args);
        return S_OK;
      });
  State::Subscription subscription{webview, {}};
  result = webview->add_WebResourceRequested(handler.get(), &subscription.token);
  if (FAILED(result))
    return result;
  // The label's old subscription goes only once the new one stands, so a failure above leaves the
  // old one serving. It does have to go before the emplace, which would leave an existing entry
  // unchanged.
  detach(label);
  state_->subscriptions.emplace(label, std::move(subscription));
  return S_OK;
}

void SiteScheme::detach(const WindowLabel& label) {
  const auto it = state_->subscriptions.find(label);
  if (it == state_->subscriptions.end())
    return;
  it->second.webview->remove_WebResourceRequested(it->second.token);
  state_->subscriptions.erase(it);
}

void SiteScheme::handle(const WindowLabel& label,
                        ICoreWebView2WebResourceRequestedEventArgs* args) {
  state_->handle(label, args);
}

void SiteScheme::State::handle(const WindowLabel& label,
                               ICoreWebView2WebResourceRequestedEventArgs* args) {
  if (args == nullptr)
    return;
  ComPtr<ICoreWebView2WebResourceRequest> request;
  if (FAILED(args->get_Request(request.GetAddressOf())) || !request)
    return;
  const CoTaskText uri_text = take_text([&](LPWSTR* out) { return request->get_Uri(out); });
  const CoTaskText method_text = take_text([&](LPWSTR* out) { return request->get_Method(out); });
  SiteRequest site_request;
  // A URI that cannot be read becomes empty, which app_path refuses, so the event is left alone. A
  // missing method counts as GET.
  site_request.uri = uri_text ? utf8_from_wide(uri_text.get()) : std::string();
  site_request.method = method_text ? utf8_from_wide(method_text.get()) : std::string("GET");
  const auto path = app_path(site_request.uri);
  if (!path)
    return;  // not ours: the web view goes on as it would without us
  site_request.headers = read_headers(*request.Get());

  ComPtr<ICoreWebView2Deferral> deferral;
  if (FAILED(args->GetDeferral(deferral.GetAddressOf())) || !deferral)
    return;
  // The answer comes after this event call has returned, so the arguments need a reference of
  // their own until finish has used them.
  ComPtr<ICoreWebView2WebResourceRequestedEventArgs> held(args);
  const auto state = shared_from_this();

  // Decided before anything is posted to a worker, so that bridge paths do not reach serve().
  if (is_bridge_path(*path)) {
    TicketRequest ticket_request;
    ticket_request.method = std::move(site_request.method);
    ticket_request.path = *path;
    ticket_request.origin = header_value(site_request.headers, "Origin");
    ticket_request.content_length = decimal(header_value(site_request.headers, "Content-Length"));
    request->get_Content(ticket_request.content.GetAddressOf());
    state->bridge.serve_ticket(
        label, std::move(ticket_request), [state, held, deferral](TicketResponse response) {
          // Shared so that copies of the posted function refer to one response instead of copying
          // it.
          auto shared = std::make_shared<TicketResponse>(std::move(response));
          state->post_to_ui([state, held, deferral, shared] {
            state->finish(*held.Get(), *deferral.Get(), shared->status, shared->headers,
                          shared->body.Get());
          });
        });
    return;
  }

  // From here on a worker thread runs; the held arguments and the deferral are only carried along,
  // to be used back on the UI thread.
  state->workers.post([state, held, deferral, site_request = std::move(site_request)] {
    auto response = std::make_shared<SiteResponse>(serve(state->root, site_request));
    ComPtr<IStream> body;
    // An empty body gets no stream at all. The size has to be asked before the body is moved out;
    // the status and headers stay in `response` for finish.
    if (response->body.size() > 0)
      body = make_response_body_stream(std::move(response->body));
    state->post_to_ui([state, held, deferral, response, body] {
      state->finish(*held.Get(), *deferral.Get(), response->status, response->headers, body.Get());
    });
  });
}

}  // namespace vantor::windows_edition
