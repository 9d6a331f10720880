#pragma once

// The environment, controller, web view and settings objects, and the runtime that owns the
// views. Thread: the runtime's (see standin/runtime.hpp).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "com.hpp"
#include "event_args.hpp"
#include "shared_buffer.hpp"
#include "standin/runtime.hpp"
#include "support.hpp"

namespace vantor::standin {

class Controller;
class WebView;

// Events and state changes belong on the thread that queue_ serves; post() is the way in from
// elsewhere. Members are destroyed in reverse order, so the controllers go first, while the queue
// and the sink still exist.
class Runtime::Impl {
 public:
  explicit Impl(EventSink sink) : sink_(std::move(sink)) {}
  void emit(Json event) const;
  // Onto the runtime's thread, from any thread.
  void post(std::function<void()> task) const { queue_.post(std::move(task)); }
  // The returned function holds a bare `this`, so it must not be called once the Impl is gone.
  // Event arguments and read_response() are handed one, which lets them post without knowing this
  // class.
  std::function<void(std::function<void()>)> poster() const {
    return [this](std::function<void()> task) { post(std::move(task)); };
  }
  // Numbers start at 1; zero, negative numbers and numbers past view_count() give null. The
  // pointer is borrowed from views_, and a closed controller is still returned, so callers test
  // its closed flag themselves.
  Controller* view(int number) const;
  // Returns the new view's number, which is the list's size after the append: 1 for the first
  // view, 2 for the second.
  int add_view(Ref<Controller> controller);
  int view_count() const { return static_cast<int>(views_.size()); }

 private:
  EventSink sink_;
  UiQueue queue_;
  // Append-only: closing a view leaves its entry in place, so a number keeps naming the same
  // controller for the life of the runtime.
  std::vector<Ref<Controller>> views_;
};

// The browser process behind one environment and every view made from it. Once it has
// ended, its views are closed and its environment makes nothing more: a host recovers
// only through a new environment.
struct BrowserProcess {
  bool ended = false;
};

class Environment : public ComObject<ICoreWebView2Environment12Stub> {
 public:
  Environment(Runtime::Impl* runtime, std::wstring user_data_folder)
      : runtime_(runtime),
        user_data_folder_(std::move(user_data_folder)),
        browser_(std::make_shared<BrowserProcess>()) {}
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE
  CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                            ICoreWebView2WebResourceResponse** response) override;
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override;
  HRESULT STDMETHODCALLTYPE get_UserDataFolder(LPWSTR* folder) override;
  HRESULT STDMETHODCALLTYPE CreateSharedBuffer(UINT64 size,
                                               ICoreWebView2SharedBuffer** buffer) override;

 private:
  Runtime::Impl* runtime_;
  std::wstring user_data_folder_;
  // Made once per environment. The end of a browser is matched by this pointer, not by folder, so
  // two environments on the same folder count as separate browsers.
  std::shared_ptr<BrowserProcess> browser_;
};

// The values map is public so that operations can consult it: postMessage reads
// IsWebMessageEnabled and delivers nothing while it is false. Names must be spelled exactly as in
// the initial list, since operator[] on the map would insert an unknown one as false.
class Settings : public ComObject<ICoreWebView2Settings9Stub> {
 public:
  HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) override;
  HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) override;
  HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL value) override;
  HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) override;
  HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL value) override;
  // Name -> value, WebView2's defaults first.
  std::map<std::string, bool> values{{"AreDevToolsEnabled", true},
                                     {"IsStatusBarEnabled", true},
                                     {"AreHostObjectsAllowed", true},
                                     {"IsWebMessageEnabled", true},
                                     {"AreDefaultScriptDialogsEnabled", true}};

 private:
  HRESULT get(const char* name, BOOL* out);
  HRESULT put(const char* name, BOOL value);
};

// One pattern the host registered. Address, context and source kind all have to match before
// WebView::filtered() accepts a request.
struct Filter {
  std::wstring uri;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
  // A bit mask, not a single value; filtered() looks at the DOCUMENT bit.
  unsigned source_kinds;
};

// A shared buffer as the page holds it after PostSharedBufferToScript, until it releases it.
struct PostedBuffer {
  // False makes the writeSharedBuffer operation fail, and reading reports the access as readOnly.
  bool writable = false;
  Json additional_data;
  std::shared_ptr<PageView> view;
};

// A script for each new document. navigate() does not run it: it reports the id, size, hash and
// first line, which is enough to check what a page would have been given.
struct DocumentScript {
  std::wstring id;
  std::string text;
};

// State is public because navigate(), request() and the runtime's operations work on it directly.
// No lock guards it, so it has to be used on the runtime's thread.
class WebView : public ComObject<ICoreWebView2_22Stub> {
 public:
  WebView(Runtime::Impl* runtime, int view) : runtime(runtime), view(view) {}
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override;
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script,
      ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override;
  HRESULT STDMETHODCALLTYPE
  ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override;
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler*,
                                                   EventRegistrationToken*) override;
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken) override;
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler*,
                                                   EventRegistrationToken*) override;
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken) override;
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(
      ICoreWebView2NavigationStartingEventHandler*, EventRegistrationToken*) override;
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) override;
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler*,
                                               EventRegistrationToken*) override;
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken) override;
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler*,
                                                    EventRegistrationToken*) override;
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken) override;
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler*,
                                                   EventRegistrationToken*) override;
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken) override;
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler*,
                                              EventRegistrationToken*) override;
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken) override;
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler*,
                                                     EventRegistrationToken*) override;
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken) override;
  HRESULT STDMETHODCALLTYPE
  AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
  HRESULT STDMETHODCALLTYPE
  RemoveWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
  HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler*,
                                                 EventRegistrationToken*) override;
  HRESULT STDMETHODCALLTYPE remove_DownloadStarting(EventRegistrationToken) override;
  HRESULT STDMETHODCALLTYPE ShowPrintUI(COREWEBVIEW2_PRINT_DIALOG_KIND kind) override;
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(
      LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
      COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) override;
  HRESULT STDMETHODCALLTYPE PostSharedBufferToScript(ICoreWebView2SharedBuffer* buffer,
                                                     COREWEBVIEW2_SHARED_BUFFER_ACCESS access,
                                                     LPCWSTR additional_data_json) override;

  // The page's side (page.cpp).
  void navigate(const std::wstring& uri, bool from_page, Reply done);
  void request(Ref<Request> request, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
               std::function<void(FetchResult)> done);
  bool filtered(const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) const;
  std::string origin() const;

  Runtime::Impl* runtime;
  int view;
  bool closed = false;
  Ref<Settings> settings = make<Settings>();
  // Address of the current document, from which origin() is derived. A cancelled navigation leaves
  // it as it was.
  std::wstring source = L"about:blank";
  // Raised when a navigation starts, so that a pending one can tell that a newer one has replaced
  // it.
  std::uint64_t navigation_id = 0;
  // Raised when a document replaces the old one, error pages included. Three navigations run in
  // turn, the second cancelled, raise navigation_id by 3 and this by 2.
  std::uint64_t document_id = 0;
  std::vector<Filter> filters;
  std::vector<DocumentScript> scripts;
  int next_script_id = 1;
  std::map<int, PostedBuffer> posted_buffers;  // by post number, from 1
  // A navigation empties posted_buffers but does not reset this counter, so a number from the old
  // document does not come to mean a buffer of the new one.
  int next_post = 1;
  HandlerList<ICoreWebView2WebMessageReceivedEventHandler> web_message_received;
  HandlerList<ICoreWebView2NavigationStartingEventHandler> navigation_starting;
  HandlerList<ICoreWebView2NavigationStartingEventHandler> frame_navigation_starting;
  HandlerList<ICoreWebView2ContentLoadingEventHandler> content_loading;
  HandlerList<ICoreWebView2NavigationCompletedEventHandler> navigation_completed;
  HandlerList<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested;
  HandlerList<ICoreWebView2ProcessFailedEventHandler> process_failed;
  HandlerList<ICoreWebView2WebResourceRequestedEventHandler> web_resource_requested;
  HandlerList<ICoreWebView2DownloadStartingEventHandler> download_starting;
};

class Controller : public ComObject<ICoreWebView2Controller4Stub> {
 public:
  Controller(Runtime::Impl* runtime, HWND parent, std::shared_ptr<BrowserProcess> browser);
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override;
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* out) override;
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override;
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override;
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override;
  HRESULT STDMETHODCALLTYPE Close() override;
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override;
  HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* out) override;
  HRESULT STDMETHODCALLTYPE get_ShouldDetectMonitorScaleChanges(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_ShouldDetectMonitorScaleChanges(BOOL value) override;
  HRESULT STDMETHODCALLTYPE get_AllowExternalDrop(BOOL* out) override;
  HRESULT STDMETHODCALLTYPE put_AllowExternalDrop(BOOL value) override;

  // The parent may itself be a child window, so this climbs to the root: closing and coming to the
  // foreground concern the whole top-level window.
  HWND top_level() const { return GetAncestor(parent, GA_ROOT); }
  Json state() const;
  // Closed without a word to the host: Close() does this and reports it, the end of the
  // browser process does it to every view of its environment.
  void lose_browser();

  Runtime::Impl* runtime;
  HWND parent;
  std::shared_ptr<BrowserProcess> browser;
  // The focus operation tests this for null before giving it the keyboard.
  HWND window = nullptr;  // the web view's own child window
  Ref<WebView> web_view;
  RECT bounds{};
  bool visible = true;
  bool detect_scale = true;
  bool allow_external_drop = true;
  // Runtime::fetch() and perform() check this; the state, closeWindow and focus operations work on
  // a closed view too.
  bool closed = false;
};

std::string window_title(HWND window);
Json handle_json(HWND window);

}  // namespace vantor::standin
