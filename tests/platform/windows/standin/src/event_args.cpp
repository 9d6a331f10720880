/*
 * Implements the getters and setters through which a host reads an event and answers it. Getters
 * check the out pointer and copy a field, convert it to a task-allocated string, or hand out a new
 * reference. Setters merely record the host's answer in the object; nothing here acts on it.
 */
#include "event_args.hpp"

namespace vantor::standin {

// Kept outside the unnamed namespace because controller.cpp uses it too. A null pointer gives
// E_POINTER.
HRESULT put_bool(BOOL* out, bool value) {
  if (!out)
    return E_POINTER;
  *out = value ? TRUE : FALSE;
  return S_OK;
}

namespace {
// The counterpart for numbers and enums, with a cast to the type the interface asks for, such as
// std::uint64_t to UINT64.
template <class T, class U>
HRESULT put_value(T* out, U value) {
  if (!out)
    return E_POINTER;
  *out = static_cast<T>(value);
  return S_OK;
}
}  // namespace

HRESULT NavigationStartingArgs::get_IsUserInitiated(BOOL* out) {
  return put_bool(out, user_initiated);
}
// Redirects are not modelled, so the answer is a constant.
HRESULT NavigationStartingArgs::get_IsRedirected(BOOL* out) {
  return put_bool(out, false);
}
HRESULT NavigationStartingArgs::get_RequestHeaders(ICoreWebView2HttpRequestHeaders** out) {
  return headers.copy_to(out);
}
HRESULT NavigationStartingArgs::get_Cancel(BOOL* out) {
  return put_bool(out, cancel);
}
HRESULT NavigationStartingArgs::put_Cancel(BOOL value) {
  cancel = value != FALSE;
  return S_OK;
}
HRESULT NavigationStartingArgs::get_NavigationId(UINT64* out) {
  return put_value(out, id);
}

HRESULT ContentLoadingArgs::get_IsErrorPage(BOOL* out) {
  return put_bool(out, error_page);
}
HRESULT ContentLoadingArgs::get_NavigationId(UINT64* out) {
  return put_value(out, id);
}

HRESULT NavigationCompletedArgs::get_IsSuccess(BOOL* out) {
  return put_bool(out, success);
}
HRESULT NavigationCompletedArgs::get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* out) {
  return put_value(out, error);
}
HRESULT NavigationCompletedArgs::get_NavigationId(UINT64* out) {
  return put_value(out, id);
}
HRESULT NavigationCompletedArgs::get_HttpStatusCode(int* out) {
  return put_value(out, status);
}

// Serialises the message, so a string keeps its quotes: hi is returned as "hi" including them.
HRESULT WebMessageReceivedArgs::get_WebMessageAsJson(LPWSTR* out) {
  return task_string(wide(message.dump()), out);
}
HRESULT WebMessageReceivedArgs::TryGetWebMessageAsString(LPWSTR* out) {
  if (!out)
    return E_POINTER;
  // Other JSON types are refused rather than converted: {"a":1} gives E_INVALIDARG and a null
  // string, while the string hi comes back without quotes.
  if (!message.is_string()) {
    *out = nullptr;
    return E_INVALIDARG;
  }
  return task_string(wide(message.get<std::string>()), out);
}

HRESULT NewWindowRequestedArgs::put_NewWindow(ICoreWebView2* value) {
  // Assigning the new Ref releases a window set earlier; null clears the choice.
  new_window = Ref<ICoreWebView2>(value);
  return S_OK;
}
HRESULT NewWindowRequestedArgs::get_NewWindow(ICoreWebView2** out) {
  return new_window.copy_to(out);
}
HRESULT NewWindowRequestedArgs::put_Handled(BOOL value) {
  handled = value != FALSE;
  return S_OK;
}
HRESULT NewWindowRequestedArgs::get_Handled(BOOL* out) {
  return put_bool(out, handled);
}
// Reports every new window as opened by the user, whatever caused it.
HRESULT NewWindowRequestedArgs::get_IsUserInitiated(BOOL* out) {
  return put_bool(out, true);
}
HRESULT NewWindowRequestedArgs::GetDeferral(ICoreWebView2Deferral** out) {
  return deferrals.take(out);
}

HRESULT ProcessFailedArgs::get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) {
  return put_value(out, kind);
}

HRESULT DownloadOperation::get_ResultFilePath(LPWSTR* out) {
  return task_string(result_path, out);
}
// The size is reported as zero for every download.
HRESULT DownloadOperation::get_TotalBytesToReceive(INT64* out) {
  return put_value(out, 0);
}
HRESULT DownloadOperation::get_MimeType(LPWSTR* out) {
  return task_string(L"application/octet-stream", out);
}

HRESULT DownloadStartingArgs::get_DownloadOperation(ICoreWebView2DownloadOperation** out) {
  return operation.copy_to(out);
}
HRESULT DownloadStartingArgs::get_Cancel(BOOL* out) {
  return put_bool(out, cancel);
}
HRESULT DownloadStartingArgs::put_Cancel(BOOL value) {
  cancel = value != FALSE;
  return S_OK;
}
HRESULT DownloadStartingArgs::get_ResultFilePath(LPWSTR* out) {
  return task_string(result_path, out);
}
HRESULT DownloadStartingArgs::put_ResultFilePath(LPCWSTR value) {
  if (!value)
    return E_POINTER;
  // The path is kept here and in the operation, so both must change together for their getters to
  // agree. Null was refused before either was touched.
  result_path = value;
  operation->result_path = value;
  return S_OK;
}
HRESULT DownloadStartingArgs::get_Handled(BOOL* out) {
  return put_bool(out, handled);
}
HRESULT DownloadStartingArgs::put_Handled(BOOL value) {
  handled = value != FALSE;
  return S_OK;
}
HRESULT DownloadStartingArgs::GetDeferral(ICoreWebView2Deferral** out) {
  return deferrals.take(out);
}

}  // namespace vantor::standin
