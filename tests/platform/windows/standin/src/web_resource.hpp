/*
 * Declares the COM objects through which a host inspects a request and supplies a response, with
 * the deferrals that can delay the outcome. WebResourceRequestedArgs ties them together: it
 * carries the Request, receives the response and passes GetDeferral to its Deferrals. After the
 * event is raised, then() continues the work through the post function once no deferral is open,
 * and read_response() turns the response into a FetchResult. Data members of the COM objects other
 * than the iterator are public, so the runtime can use them without going through the interfaces.
 */
#pragma once

// Requests, responses, their headers and deferrals, as the host sees them in
// WebResourceRequested. Thread: the runtime's, except Deferral::Complete (any thread).

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "com.hpp"
#include "standin/runtime.hpp"

namespace vantor::standin {

// Walks a list of its own, so the collection it came from may change or go away meanwhile.
class HeaderIterator : public ComObject<ICoreWebView2HttpHeadersCollectionIteratorStub> {
 public:
  explicit HeaderIterator(HeaderList entries) : entries_(std::move(entries)) {}
  HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has) override;
  HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has_next) override;

 private:
  HeaderList entries_;
  // Runs from 0 to entries_.size(); the latter means the end, where GetCurrentHeader fails.
  std::size_t at_ = 0;
};

class RequestHeaders : public ComObject<ICoreWebView2HttpRequestHeadersStub> {
 public:
  // Inside the parentheses `entries` is the parameter, which is moved into the member of the same
  // name.
  explicit RequestHeaders(HeaderList entries) : entries(std::move(entries)) {}
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR name,
                                       ICoreWebView2HttpHeadersCollectionIterator** out) override;
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* contains) override;
  HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR name, LPCWSTR value) override;
  HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR name) override;
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** out) override;
  // UTF-8 pairs in order. Names may repeat here, since only SetHeader replaces earlier entries.
  HeaderList entries;
};

// Through the interface this list can only grow: there is AppendHeader but no way to replace or
// remove an entry.
class ResponseHeaders : public ComObject<ICoreWebView2HttpResponseHeadersStub> {
 public:
  HRESULT STDMETHODCALLTYPE AppendHeader(LPCWSTR name, LPCWSTR value) override;
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* contains) override;
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override;
  HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR name,
                                       ICoreWebView2HttpHeadersCollectionIterator** out) override;
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** out) override;
  HeaderList entries;
};

// Starts as a GET with an empty URI, no body and an empty header list, so the creator fills in
// what differs.
class Request : public ComObject<ICoreWebView2WebResourceRequestStub> {
 public:
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override;
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override;
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) override;
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override;
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override;
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) override;
  std::wstring uri;
  std::wstring method = L"GET";
  // Null means the request has no body.
  Ref<IStream> content;
  // Made along with the request, so get_Headers has a collection to give out even if none was set.
  Ref<RequestHeaders> headers = make<RequestHeaders>(HeaderList{});
};

// Starts as status 200 with no reason, headers or body. read_response() uses only the interface,
// so it can read any other implementation as well.
class Response : public ComObject<ICoreWebView2WebResourceResponseStub> {
 public:
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override;
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override;
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders** headers) override;
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override;
  HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override;
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override;
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override;
  // Null is a valid answer: read_response() then reports an empty body.
  Ref<IStream> content;
  Ref<ResponseHeaders> headers = make<ResponseHeaders>();
  int status = 200;
  std::wstring reason;
};

// The deferrals of one event's arguments: the event's work goes on once every deferral taken
// has completed (at once when none was taken).
class Deferrals {
 public:
  // Complete() calls `post` on whatever thread it runs on, so the function must be callable from
  // any thread, as UiQueue::post() is.
  explicit Deferrals(std::function<void(std::function<void()>)> post) : post_(std::move(post)) {}
  HRESULT take(ICoreWebView2Deferral** out);
  // Runs `next` (through the queue) when no deferral is open any more.
  void then(std::function<void()> next);

 private:
  // Shared between Deferrals and each Deferral it gives out, and freed with the last of them; the
  // mutex guards both other members.
  struct State {
    std::mutex mutex;
    // Deferrals taken and not yet completed.
    int open = 0;
    // Set only while then() waits for open deferrals; the last Complete() moves it out.
    std::function<void()> next;
  };
  // Nested so that it can use the private State; its definition stays in the source file.
  class Deferral;
  std::function<void(std::function<void()>)> post_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A handler reads the request, may put a response and may take deferrals to do so later. The
// response should therefore be read only in the continuation given to deferrals.then().
class WebResourceRequestedArgs : public ComObject<ICoreWebView2WebResourceRequestedEventArgs2Stub> {
 public:
  WebResourceRequestedArgs(Ref<Request> request, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                           std::function<void(std::function<void()>)> post)
      : request(std::move(request)), context(context), deferrals(std::move(post)) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override;
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** out) override;
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override;
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override;
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override;
  HRESULT STDMETHODCALLTYPE
  get_RequestedSourceKind(COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS* out) override;
  Ref<Request> request;
  // Null until a handler puts a response; a later put replaces the earlier one.
  Ref<ICoreWebView2WebResourceResponse> response;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
  Deferrals deferrals;
};

// Reads what the host answered: status, reason and headers now, the body piece by piece on a
// thread of its own; `done` runs through `post`.
void read_response(ICoreWebView2WebResourceResponse* response,
                   std::function<void(std::function<void()>)> post,
                   std::function<void(FetchResult)> done);

// "Name: value\r\n..." as CreateWebResourceResponse takes them.
HeaderList parse_header_lines(const std::wstring& text);

}  // namespace vantor::standin
