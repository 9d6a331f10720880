#pragma once

// What the web view pieces share of COM: owning pointers, texts the callee allocated, and
// event handlers made from functions.

#include <windows.h>

#include <objbase.h>
#include <wrl/client.h>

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

}  // namespace vantor::windows_edition
