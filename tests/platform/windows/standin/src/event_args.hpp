#pragma once

// The arguments of the web view's events, as plain objects of the runtime's thread.

#include <cstdint>
#include <string>

#include "com.hpp"
#include "web_resource.hpp"

namespace vantor::standin {

// The cancel flag starts false, so a navigation that no handler objects to stays uncancelled.
class NavigationStartingArgs : public ComObject<ICoreWebView2NavigationStartingEventArgs3Stub> {
 public:
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return task_string(uri, out); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders** out) override;
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override;
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override;
  std::wstring uri;
  bool user_initiated = false;
  bool cancel = false;
  // A host matches the starting, loading and completed events of one navigation by this number, so
  // all three objects must carry the same value.
  std::uint64_t id = 0;
  // Starts as an empty list rather than null, so get_RequestHeaders has an object to hand out.
  Ref<RequestHeaders> headers = make<RequestHeaders>(HeaderList{});
};

class ContentLoadingArgs : public ComObject<ICoreWebView2ContentLoadingEventArgsStub> {
 public:
  HRESULT STDMETHODCALLTYPE get_IsErrorPage(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override;
  bool error_page = false;
  std::uint64_t id = 0;
};

// The defaults describe a failure with an unknown error and no HTTP status; a successful
// navigation has to set success explicitly.
class NavigationCompletedArgs : public ComObject<ICoreWebView2NavigationCompletedEventArgs2Stub> {
 public:
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* out) override;
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* out) override;
  HRESULT STDMETHODCALLTYPE get_HttpStatusCode(int* out) override;
  bool success = false;
  COREWEBVIEW2_WEB_ERROR_STATUS error = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
  std::uint64_t id = 0;
  int status = 0;
};

class WebMessageReceivedArgs : public ComObject<ICoreWebView2WebMessageReceivedEventArgs2Stub> {
 public:
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return task_string(source, out); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* out) override;
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override;
  std::wstring source;
  // Held as parsed JSON, from which the two getters derive either the serialised text or the bare
  // string.
  Json message;
};

class NewWindowRequestedArgs : public ComObject<ICoreWebView2NewWindowRequestedEventArgs3Stub> {
 public:
  // The post function takes a piece of work to run; it is moved into the Deferrals and not used by
  // this class itself.
  explicit NewWindowRequestedArgs(std::function<void(std::function<void()>)> post)
      : deferrals(std::move(post)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return task_string(uri, out); }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* value) override;
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** out) override;
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override;
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override;
  std::wstring uri;
  bool handled = false;
  // Null until a handler supplies a web view. The reference held here keeps that view alive as
  // long as these arguments exist.
  Ref<ICoreWebView2> new_window;
  Deferrals deferrals;
};

class ProcessFailedArgs : public ComObject<ICoreWebView2ProcessFailedEventArgsStub> {
 public:
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* out) override;
  // Set this before raising the event for any failure other than the exit of the browser process.
  COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
};

class DownloadOperation : public ComObject<ICoreWebView2DownloadOperationStub> {
 public:
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return task_string(uri, out); }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* out) override;
  HRESULT STDMETHODCALLTYPE get_TotalBytesToReceive(INT64* out) override;
  HRESULT STDMETHODCALLTYPE get_MimeType(LPWSTR* out) override;
  std::wstring uri;
  // Also written by DownloadStartingArgs::put_ResultFilePath, so a host holding the operation sees
  // the path it chose.
  std::wstring result_path;
};

class DownloadStartingArgs : public ComObject<ICoreWebView2DownloadStartingEventArgsStub> {
 public:
  explicit DownloadStartingArgs(std::function<void(std::function<void()>)> post)
      : deferrals(std::move(post)) {}
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation** out) override;
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override;
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* out) override;
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR value) override;
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override;
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override;
  // Must not become null, because put_ResultFilePath uses it unchecked. A host that took a
  // reference can keep the operation after these arguments are gone.
  Ref<DownloadOperation> operation = make<DownloadOperation>();
  bool cancel = false;
  bool handled = false;
  // A second copy of the operation's path. Code that assigns this field directly must assign the
  // other one too.
  std::wstring result_path;
  Deferrals deferrals;
};

// Declared here for other sources that implement BOOL getters.
HRESULT put_bool(BOOL* out, bool value);

}  // namespace vantor::standin
