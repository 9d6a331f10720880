#pragma once

// What the web view pieces share of COM: owning pointers, texts the callee allocated, and
// event handlers made from functions.

#include <windows.h>

#include <objbase.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vantor::windows_edition {

using Microsoft::WRL::ComPtr;

// A text that a COM call allocated with CoTaskMemAlloc for us; freed when it goes, on any
// thread.
struct CoTaskMemFreer {
  void operator()(wchar_t* text) const { CoTaskMemFree(text); }
};
using CoTaskText = std::unique_ptr<wchar_t, CoTaskMemFreer>;

// Calls a getter of the form `HRESULT get(LPWSTR*)` and takes ownership of its text;
// nothing when it fails or gives none.
template <typename Getter>
CoTaskText take_text(Getter&& getter) {
  LPWSTR text = nullptr;
  if (FAILED(std::forward<Getter>(getter)(&text))) {
    CoTaskMemFree(text);
    return nullptr;
  }
  return CoTaskText(text);
}

// A WebView2 event handler (an interface with one `Invoke(Sender*, Args*)`) that calls a
// function. The runtime calls it on the UI thread.
template <typename Interface, const IID& kInterfaceId, typename Sender, typename Args>
class FunctionHandler final : public Interface {
 public:
  using Function = std::function<void(Sender*, Args*)>;

  static ComPtr<Interface> make(Function function) {
    ComPtr<Interface> handler;
    handler.Attach(new FunctionHandler(std::move(function)));
    return handler;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (out == nullptr)
      return E_POINTER;
    if (id == IID_IUnknown || id == kInterfaceId) {
      *out = static_cast<Interface*>(this);
      AddRef();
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
  HRESULT STDMETHODCALLTYPE Invoke(Sender* sender, Args* args) override {
    // An exception must not cross into the runtime.
    try {
      function_(sender, args);
    } catch (...) {
      return E_FAIL;
    }
    return S_OK;
  }

 private:
  explicit FunctionHandler(Function function) : function_(std::move(function)) {}
  ~FunctionHandler() = default;

  std::atomic<ULONG> references_{1};
  Function function_;
};

}  // namespace vantor::windows_edition
