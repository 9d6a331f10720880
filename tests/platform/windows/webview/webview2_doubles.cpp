#include "webview2_doubles.hpp"

#include <algorithm>
#include <cstring>

#include "platform/windows/system/wide_text.hpp"

namespace vantor::windows_edition::testing {
namespace {

HRESULT copy_text(const std::wstring& text, LPWSTR* out) {
  if (out == nullptr)
    return E_POINTER;
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  if (*out == nullptr)
    return E_OUTOFMEMORY;
  std::memcpy(*out, text.c_str(), bytes);
  return S_OK;
}

template <typename T>
HRESULT hand_out(const ComPtr<T>& object, T** out) {
  if (out == nullptr)
    return E_POINTER;
  *out = object.Get();
  if (*out != nullptr)
    (*out)->AddRef();
  return S_OK;
}

class FakeHeaderIterator final : public ComDouble<ICoreWebView2HttpHeadersCollectionIterator,
                                                  IID_ICoreWebView2HttpHeadersCollectionIterator> {
 public:
  explicit FakeHeaderIterator(HeaderList list) : headers_(std::move(list)) {}

  HRESULT STDMETHODCALLTYPE GetCurrentHeader(LPWSTR* name, LPWSTR* value) override {
    if (at_ >= headers_.size())
      return E_INVALIDARG;
    copy_text(wide_from_utf8(headers_[at_].first), name);
    return copy_text(wide_from_utf8(headers_[at_].second), value);
  }
  HRESULT STDMETHODCALLTYPE get_HasCurrentHeader(BOOL* has) override {
    *has = at_ < headers_.size();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveNext(BOOL* has_next) override {
    if (at_ < headers_.size())
      ++at_;
    *has_next = at_ < headers_.size();
    return S_OK;
  }

 private:
  HeaderList headers_;
  std::size_t at_ = 0;
};

class FakeRequestHeaders final
    : public ComDouble<ICoreWebView2HttpRequestHeaders, IID_ICoreWebView2HttpRequestHeaders> {
 public:
  explicit FakeRequestHeaders(HeaderList list) : headers_(std::move(list)) {}

  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR, LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetHeaders(LPCWSTR,
                                       ICoreWebView2HttpHeadersCollectionIterator**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR, BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetHeader(LPCWSTR, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveHeader(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIterator(ICoreWebView2HttpHeadersCollectionIterator** out) override {
    *out = make_double<FakeHeaderIterator>(headers_).Detach();
    return S_OK;
  }

 private:
  HeaderList headers_;
};

}  // namespace

HRESULT FakeResponse::get_Content(IStream** out) {
  return hand_out(content, out);
}

ResponseFactory fake_response_factory() {
  return [](IStream* content, int status, const std::wstring& reason, const std::wstring& headers,
            ICoreWebView2WebResourceResponse** out) -> HRESULT {
    auto response = make_double<FakeResponse>(content, status, reason, headers);
    *out = response.Detach();
    return S_OK;
  };
}

HRESULT FakeRequest::get_Uri(LPWSTR* out) {
  return copy_text(uri, out);
}

HRESULT FakeRequest::get_Method(LPWSTR* out) {
  return copy_text(method, out);
}

HRESULT FakeRequest::get_Content(IStream** out) {
  return hand_out(content, out);
}

HRESULT FakeRequest::get_Headers(ICoreWebView2HttpRequestHeaders** out) {
  auto made = make_double<FakeRequestHeaders>(headers);
  *out = made.Detach();
  return S_OK;
}

HRESULT FakeResourceArgs::get_Request(ICoreWebView2WebResourceRequest** out) {
  return hand_out(ComPtr<ICoreWebView2WebResourceRequest>(request), out);
}

HRESULT FakeResourceArgs::put_Response(ICoreWebView2WebResourceResponse* given) {
  // Only our own responses come here: the factory made them.
  response = static_cast<FakeResponse*>(given);
  return S_OK;
}

HRESULT FakeResourceArgs::GetDeferral(ICoreWebView2Deferral** out) {
  if (!deferral)
    deferral = make_double<FakeDeferral>();
  return hand_out(ComPtr<ICoreWebView2Deferral>(deferral), out);
}

HRESULT FakeMessageArgs::get_Source(LPWSTR* out) {
  return copy_text(source, out);
}

HRESULT FakeMessageArgs::get_WebMessageAsJson(LPWSTR* out) {
  return copy_text(json, out);
}

HRESULT PatternStream::Read(void* into, ULONG wanted, ULONG* read) {
  ++reads;
  const std::uint64_t left = size - position;
  const auto got = static_cast<ULONG>(
      std::min<std::uint64_t>({left, static_cast<std::uint64_t>(wanted), piece}));
  auto* out = static_cast<std::byte*>(into);
  for (ULONG i = 0; i < got; ++i)
    out[i] = byte_at(position + i);
  position += got;
  if (read != nullptr)
    *read = got;
  return got == wanted ? S_OK : S_FALSE;
}

PostToUi UiQueue::poster() {
  return [this](std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    posted_.notify_all();
  };
}

bool UiQueue::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::function<void()> task;
    {
      // Looks again every few milliseconds: `done` may turn true on another thread
      // without anything being posted here.
      std::unique_lock lock(mutex_);
      const auto next_look = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
      if (!posted_.wait_until(lock, std::min(deadline, next_look),
                              [this] { return !tasks_.empty(); }))
        continue;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  return true;
}

void UiQueue::drain(std::chrono::milliseconds quiet) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      if (!posted_.wait_for(lock, quiet, [this] { return !tasks_.empty(); }))
        return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

std::string read_stream(IStream* stream, std::size_t piece) {
  std::string out;
  if (stream == nullptr)
    return out;
  std::string buffer(piece, '\0');
  for (;;) {
    ULONG got = 0;
    const HRESULT result = stream->Read(buffer.data(), static_cast<ULONG>(piece), &got);
    out.append(buffer.data(), got);
    if (FAILED(result) || got == 0)
      break;
  }
  return out;
}

}  // namespace vantor::windows_edition::testing
