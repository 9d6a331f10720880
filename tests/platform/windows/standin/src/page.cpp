// What the page does in a web view: navigations and requests through the host's filters.
#include "objects.hpp"

namespace vantor::standin {
namespace {

// WebView2's filter patterns: '*' matches any run of characters.
bool wildcard_match(const wchar_t* pattern, const wchar_t* text) {
  if (*pattern == L'\0')
    return *text == L'\0';
  if (*pattern == L'*') {
    // The end of the text is tested after the match attempt, so '*' may also stand for nothing.
    // With the pattern a*c and the text abbc, the loop tries c against bbc, bc and then c, and the
    // third attempt succeeds.
    for (const wchar_t* at = text;; ++at) {
      if (wildcard_match(pattern + 1, at))
        return true;
      if (*at == L'\0')
        return false;
    }
  }
  return *text != L'\0' && *pattern == *text && wildcard_match(pattern + 1, text + 1);
}

// Without a newline, find() gives npos and the whole text is the line. Windows line ends leave a
// trailing CR after the cut, which is dropped: "a\r\nb" gives "a".
std::string first_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r')
    line.pop_back();
  return line;
}

}  // namespace

// Starting from array() makes a response without headers report [] rather than null, and pairs
// keep order and repeated names. The body is left out above kReportedBodyLimit; size and sha256
// are there either way, so a large body can still be compared.
Json fetch_result_json(const FetchResult& result) {
  Json headers = Json::array();
  for (const auto& [name, value] : result.headers)
    headers.push_back({name, value});
  Json out = {{"answered", result.answered}, {"status", result.status}, {"reason", result.reason},
              {"headers", headers},          {"size", result.size},     {"sha256", result.sha256}};
  if (result.answered && result.size <= kReportedBodyLimit)
    out["body64"] = base64_encode(result.body);
  if (!result.error.empty())
    out["error"] = result.error;
  return out;
}

// One matching filter is enough, and without filters nothing matches. Requests here count as
// coming from a document, so a filter lacking the DOCUMENT source kind is passed over.
bool WebView::filtered(const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) const {
  for (const Filter& filter : filters) {
    const bool context_matches =
        filter.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || filter.context == context;
    const bool kind_matches =
        (filter.source_kinds & COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT) != 0;
    if (context_matches && kind_matches && wildcard_match(filter.uri.c_str(), uri.c_str()))
      return true;
  }
  return false;
}

std::string WebView::origin() const {
  const std::string url = utf8(source);
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos)
    return "null";
  const std::size_t path = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, path);
}

void WebView::request(Ref<Request> request, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                      std::function<void(FetchResult)> done) {
  Ref<WebView> self(this);
  const std::string kind =
      context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT ? "document" : "fetch";
  // May run after request() has returned, so it holds a reference to the web view. Method and
  // address are copied before a handler runs; the event goes out before done gets the result.
  auto report = [self, kind, method = utf8(request->method), url = utf8(request->uri),
                 done = std::move(done)](FetchResult result) {
    Json event = fetch_result_json(result);
    event["event"] = "response";
    event["view"] = self->view;
    event["kind"] = kind;
    event["method"] = method;
    event["url"] = url;
    self->runtime->emit(event);
    done(std::move(result));
  };
  if (!filtered(request->uri, context)) {
    FetchResult result;
    result.error = "no filter of the host matches and the stand-in has no network";
    runtime->post([report, result] { report(result); });
    return;
  }
  auto args = make<WebResourceRequestedArgs>(request, context, runtime->poster());
  web_resource_requested.raise(this, args.get());
  // Edge takes the response once the handler returned and every deferral completed.
  args->deferrals.then([self, args, report] {
    if (!args->response) {
      FetchResult result;
      result.error = "the host set no response";
      report(result);
      return;
    }
    read_response(args->response.get(), self->runtime->poster(), report);
  });
}

void WebView::navigate(const std::wstring& uri, bool from_page, Reply done) {
  if (closed) {
    if (done)
      done({{"error", "the web view is closed"}});
    return;
  }
  // Taken before NavigationStarting is raised: if a handler navigates again, that navigation gets
  // a higher number and this one ends as superseded. Even a navigation the host cancels replaces
  // one still in flight.
  const std::uint64_t id = ++navigation_id;
  auto starting = make<NavigationStartingArgs>();
  starting->uri = uri;
  starting->user_initiated = false;
  starting->id = id;
  navigation_starting.raise(this, starting.get());
  (void)from_page;

  Ref<WebView> self(this);
  auto finish = [self, id, uri, done](bool cancelled, const FetchResult* result) {
    // A superseded navigation must not change the document or raise events, but its caller is
    // still answered.
    if (self->navigation_id != id) {
      if (done)
        done({{"superseded", true}});
      return;
    }
    const bool blank = uri == L"about:blank";
    const int status = result ? result->status : 0;
    // A blank page needs no response. Otherwise 200 to 399 counts as success; a 404 does not, yet
    // it still replaces the document, with error_page set.
    const bool success =
        !cancelled && (blank || (result && result->answered && status >= 200 && status < 400));
    if (!cancelled) {
      // Address, document number and buffers are settled before ContentLoading is raised, so a
      // handler sees the new document and the buffers it posts are kept.
      self->source = uri;
      ++self->document_id;
      // The old document's ArrayBuffers go with it.
      self->posted_buffers.clear();
      auto loading = make<ContentLoadingArgs>();
      loading->id = id;
      loading->error_page = !success;
      self->content_loading.raise(self.get(), loading.get());
      if (success) {
        Json scripts = Json::array();
        for (const DocumentScript& script : self->scripts) {
          scripts.push_back({{"id", utf8(script.id)},
                             {"size", script.text.size()},
                             {"sha256", sha256_hex(script.text)},
                             {"firstLine", first_line(script.text)}});
        }
        self->runtime->emit({{"event", "documentCreated"},
                             {"view", self->view},
                             {"url", utf8(uri)},
                             {"documentId", self->document_id},
                             {"scripts", scripts}});
      }
    }
    auto completed = make<NavigationCompletedArgs>();
    completed->id = id;
    completed->success = success;
    completed->status = status;
    // An answered failure such as a 404 gives UNKNOWN along with its status; a navigation without
    // an answer gives CANNOT_CONNECT.
    completed->error = success     ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN
                       : cancelled ? COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED
                       : result && result->answered ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN
                                                    : COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT;
    self->navigation_completed.raise(self.get(), completed.get());
    Json outcome = {{"view", self->view},     {"url", utf8(uri)},   {"navigationId", id},
                    {"cancelled", cancelled}, {"success", success}, {"status", status}};
    Json event = outcome;
    event["event"] = "navigation";
    self->runtime->emit(event);
    if (done)
      done(outcome);
  };
  // A cancelled navigation finishes before navigate() returns, with status 0.
  if (starting->cancel) {
    finish(true, nullptr);
    return;
  }
  // Both cases reach finish without a result. about:blank succeeds all the same, while an address
  // that no filter covers fails, as there is nothing to load it from.
  if (uri == L"about:blank" || !filtered(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT)) {
    runtime->post([finish] { finish(false, nullptr); });
    return;
  }
  auto document = make<Request>();
  document->uri = uri;
  // The pointer is good only for the length of this call, so finish must not keep it.
  request(document, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT,
          [finish](FetchResult result) { finish(false, &result); });
}

}  // namespace vantor::standin
