#pragma once

#include <unknwn.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace vantor::windows_edition {

// A counted reference to a COM object: one AddRef per copy, one Release per owner.
// Threads: as the object allows (the web view's objects: the UI thread only).
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(std::nullptr_t) {}
  // Takes over a reference the caller already holds (an out parameter's).
  static ComRef adopt(T* object) {
    ComRef ref;
    ref.object_ = object;
    return ref;
  }
  // Adds a reference of its own.
  static ComRef share(T* object) {
    if (object != nullptr)
      object->AddRef();
    return adopt(object);
  }
  ComRef(const ComRef& other) : object_(other.object_) {
    if (object_ != nullptr)
      object_->AddRef();
  }
  ComRef(ComRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ComRef& operator=(ComRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ComRef() { reset(); }

  void reset() {
    if (auto* object = std::exchange(object_, nullptr))
      object->Release();
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // For out parameters: releases what it held first.
  T** put() {
    reset();
    return &object_;
  }

  // Another interface of the same object, or nothing.
  template <class Other>
  ComRef<Other> query(const IID& iid) const {
    ComRef<Other> other;
    if (object_ != nullptr)
      object_->QueryInterface(iid, reinterpret_cast<void**>(other.put()));
    return other;
  }

 private:
  T* object_ = nullptr;
};

// A COM callback interface (one Invoke method, as every WebView2 handler has) served by a
// function. The runtime holds it by reference count; it goes when the last one is released.
template <class Interface, class Invoke = decltype(&Interface::Invoke)>
class Handler;

template <class Interface, class... Args>
class Handler<Interface, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> final
    : public Interface {
 public:
  using Function = std::function<HRESULT(Args...)>;
  Handler(const IID& iid, Function function) : iid_(iid), function_(std::move(function)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr)
      return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, iid_)) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0)
      delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    // An exception must not cross into the runtime.
    try {
      return function_ ? function_(args...) : S_OK;
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  ~Handler() = default;
  IID iid_;
  Function function_;
  std::atomic<ULONG> references_{1};
};

// A new handler for `Interface` (named by `iid`), owned by the returned reference.
template <class Interface, class Function>
ComRef<Interface> make_handler(const IID& iid, Function function) {
  using Made = Handler<Interface>;
  return ComRef<Interface>::adopt(new Made(iid, typename Made::Function(std::move(function))));
}

// What one of the runtime's asynchronous creations (an environment, a controller) hands to
// its completion handler; shared with the handler, which may be called after a wait was
// given up.
template <class Made>
struct Completion {
  bool finished = false;
  HRESULT result = E_FAIL;
  ComRef<Made> made;
};

// A completion handler (`Invoke(HRESULT, Made*)`) that fills the returned Completion.
template <class Handler, class Made>
std::pair<ComRef<Handler>, std::shared_ptr<Completion<Made>>> completion_handler(const IID& iid) {
  auto completion = std::make_shared<Completion<Made>>();
  auto handler = make_handler<Handler>(iid, [completion](HRESULT result, Made* made) {
    completion->result = result;
    if (SUCCEEDED(result))
      completion->made = ComRef<Made>::share(made);
    completion->finished = true;
    return S_OK;
  });
  return {std::move(handler), std::move(completion)};
}

}  // namespace vantor::windows_edition
