/*
 * Implements the objects a WebResourceRequested handler works with, and reads back the response it
 * gives. Headers are kept as ordered UTF-8 name and value pairs and converted to wide strings at
 * the interface; request and response headers share the lookup and iteration helpers below. Each
 * Deferral counts down a State shared with its Deferrals, and the last to complete posts the
 * continuation that then() left there. read_response() takes status, reason and headers on the
 * calling thread, drains the body on a detached thread and delivers the result through `post`.
 */
#include "web_resource.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include "support.hpp"

namespace vantor::standin {
namespace {

// Compares header names without regard to case. Passing both ends makes lengths count, so "Accept"
// does not match "Accept-Language"; the casts are needed because std::tolower is undefined for
// negative values.
bool same_name(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Returns the first match. The pointer leads into `entries` and is good only until the list
// changes.
const std::string* find_header(const HeaderList& entries, LPCWSTR name) {
  const std::string wanted = utf8(name);
  for (const auto& entry : entries) {
    if (same_name(entry.first, wanted))
      return &entry.second;
  }
  return nullptr;
}

// A missing header gives a null value and ERROR_NOT_FOUND. On success the caller frees the string
// with CoTaskMemFree.
HRESULT get_header(const HeaderList& entries, LPCWSTR name, LPWSTR* value) {
  if (!name || !value)
    return E_POINTER;
  const std::string* found = find_header(entries, name);
  if (!found) {
    *value = nullptr;
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  }
  return task_string(wide(*found), value);
}

HRESULT contains(const HeaderList& entries, LPCWSTR name, BOOL* result) {
  if (!name || !result)
    return E_POINTER;
  *result = find_header(entries, name) != nullptr;
  return S_OK;
}

// Takes the list by value: filtering leaves the owner's headers alone, and later changes to them
// do not disturb a running iterator. A null `only` keeps every entry.
HRESULT iterate(HeaderList entries, LPCWSTR only,
                ICoreWebView2HttpHeadersCollectionIterator** out) {
  if (!out)
    return E_POINTER;
  if (only) {
    const std::string wanted = utf8(only);
    std::erase_if(entries, [&](const auto& entry) { return !same_name(entry.first, wanted); });
  }
  return make<HeaderIterator>(std::move(entries)).copy_to(out);
}

}  // namespace

// Does not advance, so repeated calls give the same header. The caller frees both strings.
HRESULT HeaderIterator::GetCurrentHeader(LPWSTR* name, LPWSTR* value) {
  if (!name || !value)
    return E_POINTER;
  if (at_ >= entries_.size())
    return HRESULT_FROM_WIN32(ERROR_INVALID_INDEX);
  task_string(wide(entries_[at_].first), name);
  return task_string(wide(entries_[at_].second), value);
}

HRESULT HeaderIterator::get_HasCurrentHeader(BOOL* has) {
  if (!has)
    return E_POINTER;
  *has = at_ < entries_.size();
  return S_OK;
}

// `has_next` describes the position after the step: with two entries the first call gives TRUE and
// the second FALSE. At the end the index stays put, so further calls still succeed with FALSE.
HRESULT HeaderIterator::MoveNext(BOOL* has_next) {
  if (!has_next)
    return E_POINTER;
  if (at_ < entries_.size())
    ++at_;
  *has_next = at_ < entries_.size();
  return S_OK;
}

HRESULT RequestHeaders::GetHeader(LPCWSTR name, LPWSTR* value) {
  return get_header(entries, name, value);
}
// Null is refused here because iterate() would take it as a request for all headers.
HRESULT RequestHeaders::GetHeaders(LPCWSTR name, ICoreWebView2HttpHeadersCollectionIterator** out) {
  return name ? iterate(entries, name, out) : E_POINTER;
}
HRESULT RequestHeaders::Contains(LPCWSTR name, BOOL* result) {
  return contains(entries, name, result);
}
// Replaces every entry of that name, whatever its case, and puts the new one last: setting "A" on
// A, B, a leaves B, A.
HRESULT RequestHeaders::SetHeader(LPCWSTR name, LPCWSTR value) {
  if (!name || !value)
    return E_POINTER;
  RemoveHeader(name);
  entries.emplace_back(utf8(name), utf8(value));
  return S_OK;
}
// Succeeds even when nothing matches.
HRESULT RequestHeaders::RemoveHeader(LPCWSTR name) {
  if (!name)
    return E_POINTER;
  const std::string wanted = utf8(name);
  std::erase_if(entries, [&](const auto& entry) { return same_name(entry.first, wanted); });
  return S_OK;
}
HRESULT RequestHeaders::GetIterator(ICoreWebView2HttpHeadersCollectionIterator** out) {
  return iterate(entries, nullptr, out);
}

// Keeps entries that already have this name, as repeated Set-Cookie headers need. GetHeader then
// returns the first of them and GetHeaders all.
HRESULT ResponseHeaders::AppendHeader(LPCWSTR name, LPCWSTR value) {
  if (!name || !value)
    return E_POINTER;
  entries.emplace_back(utf8(name), utf8(value));
  return S_OK;
}
HRESULT ResponseHeaders::Contains(LPCWSTR name, BOOL* result) {
  return contains(entries, name, result);
}
HRESULT ResponseHeaders::GetHeader(LPCWSTR name, LPWSTR* value) {
  return get_header(entries, name, value);
}
HRESULT ResponseHeaders::GetHeaders(LPCWSTR name,
                                    ICoreWebView2HttpHeadersCollectionIterator** out) {
  return name ? iterate(entries, name, out) : E_POINTER;
}
HRESULT ResponseHeaders::GetIterator(ICoreWebView2HttpHeadersCollectionIterator** out) {
  return iterate(entries, nullptr, out);
}

HRESULT Request::get_Uri(LPWSTR* out) {
  return task_string(uri, out);
}
HRESULT Request::put_Uri(LPCWSTR value) {
  if (!value)
    return E_POINTER;
  uri = value;
  return S_OK;
}
HRESULT Request::get_Method(LPWSTR* out) {
  return task_string(method, out);
}
HRESULT Request::put_Method(LPCWSTR value) {
  if (!value)
    return E_POINTER;
  method = value;
  return S_OK;
}
HRESULT Request::get_Content(IStream** out) {
  return content.copy_to(out);
}
// Uses the Ref constructor and not adopt(), because the caller keeps its own reference.
HRESULT Request::put_Content(IStream* value) {
  content = Ref<IStream>(value);
  return S_OK;
}
HRESULT Request::get_Headers(ICoreWebView2HttpRequestHeaders** out) {
  return headers.copy_to(out);
}

HRESULT Response::get_Content(IStream** out) {
  return content.copy_to(out);
}
HRESULT Response::put_Content(IStream* value) {
  content = Ref<IStream>(value);
  return S_OK;
}
HRESULT Response::get_Headers(ICoreWebView2HttpResponseHeaders** out) {
  return headers.copy_to(out);
}
HRESULT Response::get_StatusCode(int* out) {
  if (!out)
    return E_POINTER;
  *out = status;
  return S_OK;
}
HRESULT Response::put_StatusCode(int value) {
  status = value;
  return S_OK;
}
HRESULT Response::get_ReasonPhrase(LPWSTR* out) {
  return task_string(reason, out);
}
// Null is stored as an empty phrase, since a wide string cannot be assigned from a null pointer.
HRESULT Response::put_ReasonPhrase(LPCWSTR value) {
  reason = value ? value : L"";
  return S_OK;
}

// Holds the State and a copy of the post function itself, so Complete() still works after the
// event's arguments are gone.
class Deferrals::Deferral : public ComObject<ICoreWebView2DeferralStub> {
 public:
  Deferral(std::shared_ptr<State> state, std::function<void(std::function<void()>)> post)
      : state_(std::move(state)), post_(std::move(post)) {}
  HRESULT STDMETHODCALLTYPE Complete() override {
    std::function<void()> next;
    {
      // The mutex covers completed_ as well as the count, so repeated or simultaneous calls count
      // this deferral only once.
      std::lock_guard lock(state_->mutex);
      if (completed_)
        return S_OK;
      completed_ = true;
      // With two deferrals taken, the first Complete() leaves 1 and the second reaches 0 and takes
      // the continuation. If then() has not run yet, `next` is empty and nothing is posted; then()
      // will find the count at 0 and post by itself.
      if (--state_->open == 0)
        next = std::move(state_->next);
    }
    // Posted after the mutex is released, so the post function never runs under it.
    if (next)
      post_(std::move(next));
    return S_OK;
  }

 private:
  std::shared_ptr<State> state_;
  std::function<void(std::function<void()>)> post_;
  bool completed_ = false;
};

// Counted before the object is handed out, so a then() that follows waits for it.
HRESULT Deferrals::take(ICoreWebView2Deferral** out) {
  if (!out)
    return E_POINTER;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->open;
  }
  return make<Deferral>(state_, post_).copy_to(out);
}

// Call this after the handlers have had their chance to take deferrals. There is one slot for a
// waiting continuation, so a second call while deferrals are open replaces the first.
void Deferrals::then(std::function<void()> next) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->open > 0) {
      state_->next = std::move(next);
      return;
    }
  }
  post_(std::move(next));
}

HRESULT WebResourceRequestedArgs::get_Request(ICoreWebView2WebResourceRequest** out) {
  return request.copy_to(out);
}
HRESULT WebResourceRequestedArgs::get_Response(ICoreWebView2WebResourceResponse** out) {
  return response.copy_to(out);
}
HRESULT WebResourceRequestedArgs::put_Response(ICoreWebView2WebResourceResponse* value) {
  response = Ref<ICoreWebView2WebResourceResponse>(value);
  return S_OK;
}
HRESULT WebResourceRequestedArgs::GetDeferral(ICoreWebView2Deferral** out) {
  return deferrals.take(out);
}
HRESULT WebResourceRequestedArgs::get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) {
  if (!out)
    return E_POINTER;
  *out = context;
  return S_OK;
}
// Answers "document" for every request, whatever its origin.
HRESULT WebResourceRequestedArgs::get_RequestedSourceKind(
    COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS* out) {
  if (!out)
    return E_POINTER;
  *out = COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_DOCUMENT;
  return S_OK;
}

// `done` is never called directly but always handed to `post`, with or without a body, so callers
// see one order of events.
void read_response(ICoreWebView2WebResourceResponse* response,
                   std::function<void(std::function<void()>)> post,
                   std::function<void(FetchResult)> done) {
  FetchResult result;
  result.answered = true;
  response->get_StatusCode(&result.status);
  LPWSTR reason = nullptr;
  if (SUCCEEDED(response->get_ReasonPhrase(&reason)) && reason) {
    result.reason = utf8(reason);
    CoTaskMemFree(reason);
  }
  Ref<ICoreWebView2HttpResponseHeaders> headers;
  ICoreWebView2HttpHeadersCollectionIterator* raw_iterator = nullptr;
  ICoreWebView2HttpResponseHeaders* raw_headers = nullptr;
  if (SUCCEEDED(response->get_Headers(&raw_headers)) && raw_headers) {
    // The getter already returned a reference for the caller, so it is adopted and not counted
    // again.
    headers = Ref<ICoreWebView2HttpResponseHeaders>::adopt(raw_headers);
    if (SUCCEEDED(headers->GetIterator(&raw_iterator)) && raw_iterator) {
      auto iterator = Ref<ICoreWebView2HttpHeadersCollectionIterator>::adopt(raw_iterator);
      BOOL has = FALSE;
      while (SUCCEEDED(iterator->get_HasCurrentHeader(&has)) && has) {
        LPWSTR name = nullptr;
        LPWSTR value = nullptr;
        if (SUCCEEDED(iterator->GetCurrentHeader(&name, &value)))
          result.headers.emplace_back(utf8(name), utf8(value));
        // Both start as null on each round, and CoTaskMemFree accepts null, so this also holds
        // when the call failed.
        CoTaskMemFree(name);
        CoTaskMemFree(value);
        iterator->MoveNext(&has);
      }
    }
  }
  IStream* raw_content = nullptr;
  response->get_Content(&raw_content);
  auto content = Ref<IStream>::adopt(raw_content);
  // A response without a stream counts as an empty body and gets the digest of no bytes.
  if (!content) {
    result.sha256 = sha256_hex("");
    post([done = std::move(done), result = std::move(result)] { done(result); });
    return;
  }
  // Edge reads the body off the UI thread, in pieces, until the stream says it has ended.
  std::thread([content, post = std::move(post), done = std::move(done),
               result = std::move(result)]() mutable {
    // The new thread must enter COM before it touches the stream; the matching CoUninitialize
    // comes last.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Sha256 hash;
    std::vector<char> piece(64 * 1024);
    for (;;) {
      ULONG read = 0;
      const HRESULT status = content->Read(piece.data(), static_cast<ULONG>(piece.size()), &read);
      // What was read before the failure stays in the size, the digest and, within the limit, the
      // body; `error` marks the result as incomplete.
      if (FAILED(status)) {
        result.error = "reading the response body failed";
        break;
      }
      // A short read returns S_FALSE, which is not a failure, and does not end the loop; only a
      // read of 0 bytes does.
      hash.add(piece.data(), read);
      // The size grows even when a piece is not kept, so once the limit is passed no later piece
      // is appended, while size and digest still cover the whole body.
      if (result.size + read <= kReportedBodyLimit)
        result.body.append(piece.data(), read);
      result.size += read;
      if (read == 0)
        break;
    }
    // Drops the partial beginning of a body over the limit, so it cannot be mistaken for the
    // whole.
    if (result.size > kReportedBodyLimit)
      result.body.clear();
    result.sha256 = hash.hex();
    // Lets go of this thread's reference before the result is posted and before COM is left.
    content = Ref<IStream>();
    post([done = std::move(done), result = std::move(result)] { done(result); });
    CoUninitialize();
  }).detach();
}

HeaderList parse_header_lines(const std::wstring& text) {
  HeaderList entries;
  const std::string all = utf8(text);
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find('\n', at);
    if (end == std::string::npos)
      end = all.size();
    std::string line = all.substr(at, end - at);
    // After a last line without a newline this lands past the end, which stops the loop.
    at = end + 1;
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    // Skips blank lines, lines without a colon and lines with an empty name.
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0)
      continue;
    // In "Accept: text/html" the colon is at 6 and the value starts at 8. Only leading spaces are
    // skipped; tabs and trailing spaces stay in the value.
    std::size_t value = colon + 1;
    while (value < line.size() && line[value] == ' ')
      ++value;
    entries.emplace_back(line.substr(0, colon), line.substr(value));
  }
  return entries;
}

}  // namespace vantor::standin
