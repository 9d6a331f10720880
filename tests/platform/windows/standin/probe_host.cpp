// A tiny WebView2 host for the stand-in's own end-to-end test: a window, an environment from
// Microsoft's loader, one controller, a site answered through WebResourceRequested (one page
// with a deferral, an echo of request bodies, a big body), and web messages echoed back.
#include <windows.h>

#include <shlwapi.h>

#include <WebView2.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>

#include "standin/webview2_uuids.hpp"

namespace {

// One COM callback object around a function; Args are the handler's Invoke parameters.
template <class Interface, class... Args>
class Callback final : public Interface {
 public:
  explicit Callback(std::function<HRESULT(Args...)> function) : function_(std::move(function)) {}
  // Both accepted ids resolve to this same address, because the object has a single chain of
  // interfaces. Success gives the caller a new reference; an unknown id clears the out parameter.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (id == __uuidof(IUnknown) || id == __uuidof(Interface)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The count is a plain integer, so references must be added and dropped on one thread, the one
  // that pumps messages in wWinMain.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied first because the member no longer exists once the object has deleted
    // itself.
    const ULONG left = --references_;
    if (!left)
      delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_(args...); }

 private:
  std::function<HRESULT(Args...)> function_;
  ULONG references_ = 1;
};

// LPARAM of this message carries a deferral pointer together with its reference, which the window
// procedure must release.
constexpr UINT kCompleteDeferral = WM_APP + 7;
const std::string kPage = "<!doctype html><title>probe</title><p>stand-in probe</p>";

// The three COM pointers are filled in by the creation callbacks, hold one reference apiece and
// are released after the message loop. The window has to exist before them: it is the controller's
// parent and the target of kCompleteDeferral.
HWND main_window = nullptr;
ICoreWebView2Environment* environment = nullptr;
ICoreWebView2Controller* controller = nullptr;
ICoreWebView2* web_view = nullptr;

// SHCreateMemStream copies the bytes, so the string may die before the stream does. The caller
// owns the returned reference.
IStream* bytes_stream(const std::string& bytes) {
  return SHCreateMemStream(reinterpret_cast<const BYTE*>(bytes.data()),
                           static_cast<UINT>(bytes.size()));
}

// Appends chunks until a read fails or yields nothing. With full reads, 10000 bytes arrive as
// 4096, 4096 and 1808, and a read of zero ends the loop. A null stream, as for a request without a
// body, gives an empty string.
std::string read_all(IStream* stream) {
  std::string all;
  char buffer[4096];
  ULONG read = 0;
  while (stream && SUCCEEDED(stream->Read(buffer, sizeof buffer, &read)) && read > 0)
    all.append(buffer, read);
  return all;
}

// Takes ownership of a string handed out by a WebView2 getter: copies it, then frees the original.
// Null becomes empty text, and CoTaskMemFree accepts null.
std::wstring take(LPWSTR text) {
  std::wstring copy = text ? text : L"";
  CoTaskMemFree(text);
  return copy;
}

// Requires the environment to be set. The response and stream references made here are dropped at
// the end, so the event arguments must hold their own after put_Response.
void respond(ICoreWebView2WebResourceRequestedEventArgs* args, const std::string& body, int status,
             const wchar_t* reason, const wchar_t* headers) {
  IStream* content = bytes_stream(body);
  ICoreWebView2WebResourceResponse* response = nullptr;
  environment->CreateWebResourceResponse(content, status, reason, headers, &response);
  args->put_Response(response);
  response->Release();
  content->Release();
}

HRESULT serve(ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
  ICoreWebView2WebResourceRequest* request = nullptr;
  args->get_Request(&request);
  // The lambda turns an out-parameter getter into a value that take can free. If the getter leaves
  // the text null, the URI is empty and the request ends in the 404 branch.
  const std::wstring uri = take([&] {
    LPWSTR text = nullptr;
    request->get_Uri(&text);
    return text;
  }());
  const std::wstring method = take([&] {
    LPWSTR text = nullptr;
    request->get_Method(&text);
    return text;
  }());
  if (uri == L"https://probe.localhost/index.html") {
    // Answered later, from the message loop, as a host serving on workers does.
    ICoreWebView2Deferral* deferral = nullptr;
    // The deferral keeps the request open after this handler returns. The response is attached now
    // but counts as final once Complete runs in the window procedure.
    args->GetDeferral(&deferral);
    respond(args, kPage, 200, L"OK", L"Content-Type: text/html; charset=utf-8");
    // The deferral's reference travels inside the message, which is why it is not released here.
    PostMessageW(main_window, kCompleteDeferral, 0, reinterpret_cast<LPARAM>(deferral));
  } else if (uri == L"https://probe.localhost/echo" && method == L"POST") {
    IStream* content = nullptr;
    request->get_Content(&content);
    ICoreWebView2HttpRequestHeaders* headers = nullptr;
    request->get_Headers(&headers);
    LPWSTR origin = nullptr;
    headers->GetHeader(L"Origin", &origin);
    // A null origin passes through take as empty text, so the header is then sent with no value.
    const std::wstring echo_headers = L"X-Origin: " + take(origin);
    headers->Release();
    respond(args, read_all(content), 201, L"Created", echo_headers.c_str());
    if (content)
      content->Release();
  } else if (uri == L"https://probe.localhost/big") {
    // 1 << 20 is 1,048,576 bytes, or 256 times the buffer read_all uses.
    respond(args, std::string(1 << 20, 'a'), 200, L"OK", L"Content-Type: application/octet-stream");
  } else {
    // A request for /echo with a method other than POST lands here too.
    respond(args, "", 404, L"Not Found", L"");
  }
  request->Release();
  return S_OK;
}

HRESULT echo(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
  LPWSTR json = nullptr;
  args->get_WebMessageAsJson(&json);
  // The message is already JSON text, so it is spliced in without quoting: the string hi arrives
  // as "hi" with its quotes and gives {"echo":"hi"}, while the number 5 gives {"echo":5}.
  const std::wstring answer = L"{\"echo\":" + take(json) + L"}";
  sender->PostWebMessageAsJson(answer.c_str());
  return S_OK;
}

HRESULT controller_created(HRESULT result, ICoreWebView2Controller* created) {
  if (FAILED(result) || !created) {
    std::fprintf(stderr, "controller failed 0x%08lx\n", static_cast<unsigned long>(result));
    // The failure is reported through the exit code: the loop in wWinMain ends and returns this 3.
    PostQuitMessage(3);
    return S_OK;
  }
  controller = created;
  // The callback's pointer is borrowed for the duration of the call, so keeping it in a global
  // takes a reference.
  controller->AddRef();
  RECT bounds;
  // A client rectangle starts at 0,0, so it serves directly as the bounds of a view that fills the
  // window.
  GetClientRect(main_window, &bounds);
  controller->put_Bounds(bounds);
  controller->get_CoreWebView2(&web_view);
  ICoreWebView2Settings* settings = nullptr;
  web_view->get_Settings(&settings);
  settings->put_AreDevToolsEnabled(FALSE);
  settings->Release();
  EventRegistrationToken token;
  web_view->add_WebResourceRequested(
      new Callback<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                   ICoreWebView2WebResourceRequestedEventArgs*>(serve),
      &token);
  // Without a matching filter WebResourceRequested is not raised. Handler and filter both have to
  // be in place before Navigate, or the first page would not be served from here.
  web_view->AddWebResourceRequestedFilter(L"https://probe.localhost/*",
                                          COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  web_view->add_WebMessageReceived(
      new Callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                   ICoreWebView2WebMessageReceivedEventArgs*>(echo),
      &token);
  web_view->add_NavigationCompleted(
      new Callback<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                   ICoreWebView2NavigationCompletedEventArgs*>(
          [](ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) {
            BOOL success = FALSE;
            args->get_IsSuccess(&success);
            // Both texts are script expressions, hence the inner quotes around failed. The null
            // handler discards the result.
            sender->ExecuteScript(success ? L"document.title" : L"'failed'", nullptr);
            return S_OK;
          }),
      &token);
  // The newline ends the script's own comment, so the assignment after it really runs. Registering
  // before Navigate makes it apply to the first document.
  web_view->AddScriptToExecuteOnDocumentCreated(L"// probe bridge\nwindow.probe = 1;", nullptr);
  // Asked of the real runtime too; the stand-in answers it as not implemented.
  web_view->OpenDevToolsWindow();
  web_view->Navigate(L"https://probe.localhost/index.html");
  return S_OK;
}

HRESULT environment_created(HRESULT result, ICoreWebView2Environment* created) {
  if (FAILED(result) || !created) {
    std::fprintf(stderr, "environment failed 0x%08lx\n", static_cast<unsigned long>(result));
    PostQuitMessage(2);
    return S_OK;
  }
  environment = created;
  environment->AddRef();
  // Creation finishes later in controller_created; the value returned here just tells whether it
  // could be started.
  return environment->CreateCoreWebView2Controller(
      main_window, new Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                ICoreWebView2Controller*>(controller_created));
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case kCompleteDeferral: {
      // Takes back the reference that serve put into the message: complete first, then release.
      auto* deferral = reinterpret_cast<ICoreWebView2Deferral*>(lparam);
      deferral->Complete();
      deferral->Release();
      return 0;
    }
    case WM_CLOSE:
      // The controller is closed while its parent window still exists. Closing the window before a
      // controller was created is fine, as the pointer is then null.
      if (controller)
        controller->Close();
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace

// Exit codes tell where a run stopped: 0 after a normal close, 1 if creation could not start, 2
// for the environment, 3 for the controller, 4 for a missing loader entry point.
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int) {
  // WebView2 needs a single-threaded apartment with a message loop, since its callbacks arrive
  // through that loop.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = L"StandInProbe";
  RegisterClassW(&window_class);
  main_window =
      CreateWindowExW(0, L"StandInProbe", L"스탠드인 프로브", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                      CW_USEDEFAULT, 800, 600, nullptr, nullptr, instance, nullptr);
  ShowWindow(main_window, SW_SHOW);

  HMODULE loader = LoadLibraryW(L"WebView2Loader.dll");
  const auto create = reinterpret_cast<decltype(&CreateCoreWebView2EnvironmentWithOptions)>(
      reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
  if (!create)
    return 4;
  wchar_t data[MAX_PATH];
  // The temp path ends in a backslash, so appending the name gives a folder inside it.
  GetTempPathW(MAX_PATH, data);
  lstrcatW(data, L"standin-probe");
  const HRESULT started =
      create(nullptr, data, nullptr,
             new Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                          ICoreWebView2Environment*>(environment_created));
  if (FAILED(started)) {
    std::fprintf(stderr, "no environment 0x%08lx\n", static_cast<unsigned long>(started));
    return 1;
  }
  MSG message;
  // GetMessageW returns 0 for WM_QUIT and -1 on an error; both end the loop.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  if (web_view)
    web_view->Release();
  if (controller)
    controller->Release();
  if (environment)
    environment->Release();
  // For WM_QUIT this is the value given to PostQuitMessage.
  return static_cast<int>(message.wParam);
}
