#pragma once

// Stand-ins for the few small WebView2 objects the site scheme and the bridge channel handle:
// a resource request with its headers, content and deferral, the response the environment
// would make, and a web message. What the code under test never calls answers E_NOTIMPL.

#include <windows.h>

#include <WebView2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/serve/site_server.hpp"
#include "platform/windows/webview/com_support.hpp"
#include "platform/windows/webview/site_scheme.hpp"

namespace vantor::windows_edition::testing {

// Reference counting and QueryInterface for one interface.
template <typename Interface, const IID& kInterfaceId>
class ComDouble : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (out == nullptr)
      return E_POINTER;
    if (id == IID_IUnknown || id == kInterfaceId) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0)
      delete this;
    return left;
  }

 protected:
  virtual ~ComDouble() = default;

 private:
  std::atomic<ULONG> references_{1};
};

template <typename T, typename... Args>
ComPtr<T> make_double(Args&&... args) {
  ComPtr<T> object;
  object.Attach(new T(std::forward<Args>(args)...));
  return object;
}

class FakeDeferral final : public ComDouble<ICoreWebView2Deferral, IID_ICoreWebView2Deferral> {
 public:
  HRESULT STDMETHODCALLTYPE Complete() override {
    ++completions;
    return S_OK;
  }
  std::atomic<int> completions{0};
};

class FakeResponse final
    : public ComDouble<ICoreWebView2WebResourceResponse, IID_ICoreWebView2WebResourceResponse> {
 public:
  FakeResponse(IStream* body, int code, std::wstring phrase, std::wstring header_text)
      : content(body), status(code), reason(std::move(phrase)), headers(std::move(header_text)) {}

  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override;
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* out) override {
    *out = status;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_StatusCode(int) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR) override { return E_NOTIMPL; }

  ComPtr<IStream> content;
  int status;
  std::wstring reason;
  std::wstring headers;  // as handed to CreateWebResourceResponse
};

// What CreateWebResourceResponse does, for the scheme under test.
ResponseFactory fake_response_factory();

class FakeRequest final
    : public ComDouble<ICoreWebView2WebResourceRequest, IID_ICoreWebView2WebResourceRequest> {
 public:
  FakeRequest(std::wstring request_uri, std::wstring request_method, HeaderList request_headers,
              ComPtr<IStream> request_content)
      : uri(std::move(request_uri)),
        method(std::move(request_method)),
        headers(std::move(request_headers)),
        content(std::move(request_content)) {}

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override;
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override;
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Content(IStream** out) override;
  HRESULT STDMETHODCALLTYPE put_Content(IStream*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** out) override;

  std::wstring uri;
  std::wstring method;
  HeaderList headers;
  ComPtr<IStream> content;
};

class FakeResourceArgs final : public ComDouble<ICoreWebView2WebResourceRequestedEventArgs,
                                                IID_ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit FakeResourceArgs(ComPtr<FakeRequest> request_made) : request(std::move(request_made)) {}

  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** out) override;
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* given) override;
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override;
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) override {
    *out = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL;
    return S_OK;
  }

  ComPtr<FakeRequest> request;
  ComPtr<FakeResponse> response;  // what put_Response was given
  ComPtr<FakeDeferral> deferral;  // made by the first GetDeferral
};

class FakeMessageArgs final : public ComDouble<ICoreWebView2WebMessageReceivedEventArgs,
                                               IID_ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  FakeMessageArgs(std::wstring sender, std::wstring message)
      : source(std::move(sender)), json(std::move(message)) {}

  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override;
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override;
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR*) override { return E_INVALIDARG; }

  std::wstring source;
  std::wstring json;
};

// A request body as the web view might hand it over: `size` bytes of a fixed pattern made
// as they are read (never held), at most `piece` per Read, the way a stream fed from the
// network answers.
class PatternStream final : public ComDouble<IStream, IID_IStream> {
 public:
  PatternStream(std::uint64_t total, std::size_t most_per_read)
      : size(total), piece(most_per_read) {}

  static std::byte byte_at(std::uint64_t offset) {
    return static_cast<std::byte>((offset * 131 + (offset >> 13)) & 0xff);
  }

  HRESULT STDMETHODCALLTYPE Read(void* into, ULONG wanted, ULONG* read) override;
  HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                   ULARGE_INTEGER*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Clone(IStream**) override { return E_NOTIMPL; }

  const std::uint64_t size;
  const std::size_t piece;
  std::uint64_t position = 0;
  std::atomic<std::uint64_t> reads{0};
};

// The UI thread of a test: what the code under test posts runs when the test pumps it.
class UiQueue {
 public:
  PostToUi poster();
  // Runs posted tasks on the calling thread until `done` holds (which may turn true on
  // another thread); false when `limit` passed first.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Runs what is posted now and what that posts, for a short while.
  void drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(50));

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_;
};

// Every byte an IStream gives until its end, read in pieces of `piece`.
std::string read_stream(IStream* stream, std::size_t piece = 64 * 1024);

}  // namespace vantor::windows_edition::testing
