/*
 * Implements the controller, its settings and the environment that creates both controllers and
 * responses. Creating a controller is split in two: the call checks its arguments, and a task
 * posted to the runtime builds the controller with its child window, attaches a web view and
 * invokes the host's handler. Later calls change the stored state and, while it exists, the child
 * window. Notable steps are emitted through the runtime as JSON events, and state() gives a
 * snapshot of the rest. Close and lose_browser mark controller and web view closed together, after
 * which some calls fail or return null.
 */
#include <cstdio>

#include "objects.hpp"

namespace vantor::standin {
namespace {

constexpr wchar_t kViewClass[] = L"VantorStandInWebView";

// Reports a view window destroyed from outside. The user data holds the Controller, and
// lose_browser clears it before its own DestroyWindow, so an ordinary Close does not raise this
// event.
LRESULT CALLBACK view_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCDESTROY) {
    // The parent went away without Close(): WebView2's browser notices the same.
    auto* controller = reinterpret_cast<Controller*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (controller && !controller->closed) {
      // The handle is dead from here on; clearing it makes later calls skip their window work. The
      // controller itself is not marked closed, so Close still does its part.
      controller->window = nullptr;
      controller->runtime->emit(
          {{"event", "viewWindowDestroyed"}, {"view", controller->web_view->view}});
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

std::string window_title(HWND window) {
  // Starts empty, so a null window yields an empty title. Titles are cut at 511 characters plus
  // the terminator.
  wchar_t title[512] = L"";
  if (window)
    GetWindowTextW(window, title, 512);
  return utf8(title);
}

Json handle_json(HWND window) {
  char text[32];
  // Gives the handle as hexadecimal text, such as "0x1a2b", and "0x0" for null. A 64-bit value
  // needs at most 19 bytes with its terminator.
  std::snprintf(text, sizeof text, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(window)));
  return text;
}

Controller::Controller(Runtime::Impl* runtime, HWND parent, std::shared_ptr<BrowserProcess> browser)
    : runtime(runtime), parent(parent), browser(std::move(browser)) {
  // A function-local static registers the window class once per process, with the first
  // controller; later ones reuse it.
  static const ATOM registered = [] {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = view_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    window_class.lpszClassName = kViewClass;
    return RegisterClassW(&window_class);
  }();
  (void)registered;
  // The child window has no size until put_Bounds is called.
  window = CreateWindowExW(0, kViewClass, L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 0, 0,
                           parent, nullptr, GetModuleHandleW(nullptr), nullptr);
  // The pointer is stored after creation, so messages sent during CreateWindowExW find no
  // controller. The window procedure checks for that.
  if (window)
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

HRESULT Controller::get_IsVisible(BOOL* out) {
  return put_bool(out, visible);
}
HRESULT Controller::put_IsVisible(BOOL value) {
  visible = value != FALSE;
  // SW_SHOWNA shows the view without activating it. The flag is stored even when there is no
  // window.
  if (window)
    ShowWindow(window, visible ? SW_SHOWNA : SW_HIDE);
  return S_OK;
}
HRESULT Controller::get_Bounds(RECT* out) {
  if (!out)
    return E_POINTER;
  *out = bounds;
  return S_OK;
}
HRESULT Controller::put_Bounds(RECT value) {
  bounds = value;
  // RECT holds edges while MoveWindow wants a size: 10, 20, 810, 620 becomes 800 by 600 at 10, 20.
  if (window)
    MoveWindow(window, value.left, value.top, value.right - value.left, value.bottom - value.top,
               TRUE);
  return S_OK;
}
// The reason does not influence where the focus goes; it is just passed on in the event.
HRESULT Controller::MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
  if (closed)
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  if (window)
    SetFocus(window);
  runtime->emit({{"event", "moveFocus"}, {"view", web_view->view}, {"reason", reason}});
  return S_OK;
}
HRESULT Controller::NotifyParentWindowPositionChanged() {
  return S_OK;
}
// Closing twice is harmless: the second call succeeds without another event.
HRESULT Controller::Close() {
  if (closed)
    return S_OK;
  lose_browser();
  runtime->emit({{"event", "controllerClosed"}, {"view", web_view->view}});
  return S_OK;
}
// Emits nothing itself; Close adds the event. Clearing the user data must come before
// DestroyWindow, which sends WM_NCDESTROY before it returns.
void Controller::lose_browser() {
  closed = true;
  web_view->closed = true;
  if (window) {
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
    window = nullptr;
  }
}

HRESULT Controller::get_CoreWebView2(ICoreWebView2** out) {
  if (!out)
    return E_POINTER;
  // A closed controller answers with success and a null web view, so callers must test the pointer
  // as well as the result.
  if (closed) {
    *out = nullptr;
    return S_OK;
  }
  return web_view.copy_to(out);
}
HRESULT Controller::get_ParentWindow(HWND* out) {
  if (!out)
    return E_POINTER;
  *out = parent;
  return S_OK;
}
HRESULT Controller::get_ShouldDetectMonitorScaleChanges(BOOL* out) {
  return put_bool(out, detect_scale);
}
HRESULT Controller::put_ShouldDetectMonitorScaleChanges(BOOL value) {
  detect_scale = value != FALSE;
  return S_OK;
}
HRESULT Controller::get_AllowExternalDrop(BOOL* out) {
  return put_bool(out, allow_external_drop);
}
HRESULT Controller::put_AllowExternalDrop(BOOL value) {
  allow_external_drop = value != FALSE;
  return S_OK;
}

Json Controller::state() const {
  Json filters = Json::array();
  for (const Filter& filter : web_view->filters) {
    filters.push_back({{"uri", utf8(filter.uri)},
                       {"context", filter.context},
                       {"sourceKinds", filter.source_kinds}});
  }
  Json settings = Json::object();
  for (const auto& [name, value] : web_view->settings->values)
    settings[name] = value;
  // Bounds are listed as four edges, not as a size, and the title is read from the top-level
  // window at the time of the call.
  return {{"view", web_view->view},
          {"source", utf8(web_view->source)},
          {"documentId", web_view->document_id},
          {"closed", closed},
          {"visible", visible},
          {"bounds", {bounds.left, bounds.top, bounds.right, bounds.bottom}},
          {"shouldDetectMonitorScaleChanges", detect_scale},
          {"allowExternalDrop", allow_external_drop},
          {"title", window_title(top_level())},
          {"topLevel", handle_json(top_level())},
          {"scripts", web_view->scripts.size()},
          {"filters", filters},
          {"settings", settings}};
}

HRESULT Settings::get(const char* name, BOOL* out) {
  return put_bool(out, values[name]);
}
HRESULT Settings::put(const char* name, BOOL value) {
  // The member name is the key, so a setting's getter and setter must spell it identically. Any
  // non-zero BOOL is stored as true.
  values[name] = value != FALSE;
  return S_OK;
}
HRESULT Settings::get_AreDevToolsEnabled(BOOL* out) {
  return get("AreDevToolsEnabled", out);
}
HRESULT Settings::put_AreDevToolsEnabled(BOOL value) {
  return put("AreDevToolsEnabled", value);
}
HRESULT Settings::get_IsStatusBarEnabled(BOOL* out) {
  return get("IsStatusBarEnabled", out);
}
HRESULT Settings::put_IsStatusBarEnabled(BOOL value) {
  return put("IsStatusBarEnabled", value);
}
HRESULT Settings::get_AreHostObjectsAllowed(BOOL* out) {
  return get("AreHostObjectsAllowed", out);
}
HRESULT Settings::put_AreHostObjectsAllowed(BOOL value) {
  return put("AreHostObjectsAllowed", value);
}
HRESULT Settings::get_IsWebMessageEnabled(BOOL* out) {
  return get("IsWebMessageEnabled", out);
}
HRESULT Settings::put_IsWebMessageEnabled(BOOL value) {
  return put("IsWebMessageEnabled", value);
}
HRESULT Settings::get_AreDefaultScriptDialogsEnabled(BOOL* out) {
  return get("AreDefaultScriptDialogsEnabled", out);
}
HRESULT Settings::put_AreDefaultScriptDialogsEnabled(BOOL value) {
  return put("AreDefaultScriptDialogsEnabled", value);
}

HRESULT Environment::CreateCoreWebView2Controller(
    HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  if (!handler)
    return E_POINTER;
  if (!IsWindow(parent))
    return E_INVALIDARG;
  if (browser_->ended)
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  // Holds the handler until the posted task has run, since the host may release its own reference
  // meanwhile.
  Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> keep(handler);
  Runtime::Impl* runtime = runtime_;
  // The task captures the runtime and the shared browser rather than this, so it does not depend
  // on the environment object still being alive.
  runtime_->post([runtime, parent, keep, browser = browser_] {
    // The parent may have been destroyed since the call. S_OK was the answer to that call, so this
    // failure goes to the handler.
    if (!IsWindow(parent)) {
      keep->Invoke(HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE), nullptr);
      return;
    }
    auto controller = make<Controller>(runtime, parent, browser);
    const int view = runtime->add_view(controller);
    // The view number comes from add_view, which needs the controller first. Other methods use
    // web_view without a null check, so it is set before the handler sees the controller.
    controller->web_view = make<WebView>(runtime, view);
    runtime->emit({{"event", "controller"},
                   {"view", view},
                   {"window", handle_json(controller->window)},
                   {"parent", handle_json(parent)},
                   {"topLevel", handle_json(controller->top_level())},
                   {"title", window_title(controller->top_level())}});
    keep->Invoke(S_OK, controller.get());
  });
  return S_OK;
}

HRESULT Environment::CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason,
                                               LPCWSTR headers,
                                               ICoreWebView2WebResourceResponse** out) {
  if (!out)
    return E_POINTER;
  if (browser_->ended)
    return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  auto response = make<Response>();
  // The response takes its own reference, so the caller may release the stream right afterwards.
  // Null content is accepted.
  response->content = Ref<IStream>(content);
  response->status = status;
  response->reason = reason ? reason : L"";
  if (headers)
    response->headers->entries = parse_header_lines(headers);
  // The caller gets a second reference and the local one is dropped on return, leaving the caller
  // as sole owner.
  return response.copy_to(out);
}

HRESULT Environment::get_BrowserVersionString(LPWSTR* out) {
  return task_string(kBrowserVersion, out);
}

HRESULT Environment::get_UserDataFolder(LPWSTR* out) {
  return task_string(user_data_folder_, out);
}

HRESULT Environment::CreateSharedBuffer(UINT64 size, ICoreWebView2SharedBuffer** out) {
  if (!out)
    return E_POINTER;
  *out = nullptr;
  Ref<SharedBuffer> buffer;
  const HRESULT created = SharedBuffer::create(size, buffer);
  // Emitted before the failure check, so a refused size is reported as well, with its HRESULT.
  runtime_->emit({{"event", "sharedBufferCreated"}, {"size", size}, {"hr", created}});
  if (FAILED(created))
    return created;
  return buffer.copy_to(out);
}

}  // namespace vantor::standin
