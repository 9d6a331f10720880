#pragma once

// Small COM helpers of the stand-in: reference-counted objects over the generated stubs, owning
// pointers, handler lists of the events, and text conversions.

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "webview2_stubs.hpp"

namespace vantor::standin {

template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(T* pointer) : pointer_(pointer) {  // NOLINT: takes a new reference
    if (pointer_)
      pointer_->AddRef();
  }
  Ref(const Ref& other) : Ref(other.pointer_) {}
  Ref(Ref&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  Ref& operator=(Ref other) {
    std::swap(pointer_, other.pointer_);
    return *this;
  }
  ~Ref() {
    if (pointer_)
      pointer_->Release();
  }
  // Takes over a reference the caller already holds (a `new` object starts with one).
  static Ref adopt(T* pointer) {
    Ref result;
    result.pointer_ = pointer;
    return result;
  }
  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  // Hands out a new reference through an out parameter.
  template <class Out>
  HRESULT copy_to(Out** out) const {
    if (!out)
      return E_POINTER;
    *out = pointer_;
    if (pointer_)
      pointer_->AddRef();
    return S_OK;
  }

 private:
  T* pointer_ = nullptr;
};

// Reference counting and QueryInterface for one generated stub class (one chain of
// interfaces, so every interface of it shares the object's address).
template <class Stub>
class ComObject : public Stub {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (!out)
      return E_POINTER;
    if (id == __uuidof(IUnknown) || Stub::implements(id)) {
      *out = static_cast<Stub*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    if (const char* name = webview2_interface_name(id))
      report_missing("noInterface", name);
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
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> references_{1};
};

template <class T, class... Args>
Ref<T> make(Args&&... args) {
  return Ref<T>::adopt(new T(std::forward<Args>(args)...));
}

// The handlers of one event. Raising copies the list first: a handler may remove itself.
template <class Handler>
class HandlerList {
 public:
  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    if (!handler || !token)
      return E_POINTER;
    token->value = next_++;
    entries_.emplace_back(token->value, Ref<Handler>(handler));
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    std::erase_if(entries_, [&](const auto& entry) { return entry.first == token.value; });
    return S_OK;
  }
  template <class Sender, class Args>
  void raise(Sender* sender, Args* args) {
    const auto copy = entries_;
    for (const auto& entry : copy)
      entry.second->Invoke(sender, args);
  }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::int64_t, Ref<Handler>>> entries_;
  std::int64_t next_ = 1;
};

std::wstring wide(const std::string& utf8);
std::string utf8(const wchar_t* text);
inline std::string utf8(const std::wstring& text) {
  return utf8(text.c_str());
}
// A copy the caller frees with CoTaskMemFree, as WebView2's string getters hand out.
HRESULT task_string(const std::wstring& text, LPWSTR* out);

}  // namespace vantor::standin
