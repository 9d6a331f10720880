#include <shlwapi.h>

#include <cstring>

#include "objects.hpp"

namespace vantor::standin {
namespace {

Json error(const std::string& text) {
  return {{"error", text}};
}

const std::map<std::string, COREWEBVIEW2_PROCESS_FAILED_KIND> kFailureKinds = {
    {"browserProcessExited", COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED},
    {"renderProcessExited", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED},
    {"renderProcessUnresponsive", COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE},
    {"frameRenderProcessExited", COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED},
    {"utilityProcessExited", COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED},
    {"gpuProcessExited", COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED},
};

// The LPARAM is a pointer to the vector to fill. TRUE keeps the enumeration going, also after a
// window that was left out.
BOOL CALLBACK collect_window(HWND window, LPARAM list) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  wchar_t name[64] = L"";
  GetClassNameW(window, name, 64);
  // Wine and the input method keep hidden windows of their own in every process.
  if (process == GetCurrentProcessId() && lstrcmpW(name, L"IME") != 0)
    reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
  return TRUE;
}

}  // namespace

void Runtime::Impl::emit(Json event) const {
  if (sink_)
    sink_(event);
}

Controller* Runtime::Impl::view(int number) const {
  if (number < 1 || number > view_count())
    return nullptr;
  return views_[static_cast<std::size_t>(number - 1)].get();
}

int Runtime::Impl::add_view(Ref<Controller> controller) {
  views_.push_back(std::move(controller));
  return view_count();
}

Runtime::Runtime(EventSink sink) : impl_(std::make_unique<Impl>(std::move(sink))) {
  Impl* impl = impl_.get();
  // The reporter holds a bare Impl pointer and is not tied to this object's life, so the
  // destructor has to remove it.
  set_not_implemented_reporter([impl](const std::string& kind, const std::string& name) {
    // Stubs may be called on any thread; the report goes out from the runtime's.
    impl->post([impl, kind, name] { impl->emit({{"event", kind}, {"name", name}}); });
  });
}

Runtime::~Runtime() {
  // Must happen here: impl_ is destroyed after the destructor's body, and a stub called later
  // would otherwise post through a dead pointer.
  set_not_implemented_reporter(nullptr);
}

HRESULT Runtime::create_environment(
    PCWSTR user_data_folder, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (!handler)
    return E_POINTER;
  // The task runs after this call may have returned, when the host can have let go of both
  // arguments. The handler is therefore held by reference and the folder copied; a null folder
  // becomes an empty one.
  Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> keep(handler);
  Impl* impl = impl_.get();
  std::wstring folder = user_data_folder ? user_data_folder : L"";
  impl->post([impl, keep, folder] {
    // The local reference goes when the task ends, so a host that uses the environment later has
    // to take its own in Invoke().
    auto environment = make<Environment>(impl, folder);
    impl->emit({{"event", "environment"},
                {"userDataFolder", utf8(folder)},
                {"browserVersion", utf8(kBrowserVersion)}});
    keep->Invoke(S_OK, environment.get());
  });
  return S_OK;
}

int Runtime::view_count() const {
  return impl_->view_count();
}

// Borrowed: no reference is added for the caller. A number out of range gives null; a closed view
// still gives its controller.
ICoreWebView2Controller* Runtime::controller(int view) const {
  return impl_->view(view);
}

// Going through perform() means that a closed view or disabled web messages end in an error reply
// instead of an event.
void Runtime::post_web_message(int view, const Json& message, Reply done) {
  perform({{"op", "postMessage"}, {"view", view}, {"json", message}}, std::move(done));
}

void Runtime::navigate_from_page(int view, const std::string& url, Reply done) {
  perform({{"op", "navigate"}, {"view", view}, {"url", url}}, std::move(done));
}

void Runtime::fetch(int view, FetchRequest fetch, std::function<void(FetchResult)> done) {
  Controller* controller = impl_->view(view);
  if (!controller || controller->closed) {
    FetchResult result;
    result.error = "no such view";
    // Posted rather than called, so that done does not run inside fetch() when the view is missing
    // or closed.
    impl_->post([done, result] { done(result); });
    return;
  }
  WebView* web_view = controller->web_view.get();
  auto request = make<Request>();
  request->uri = wide(fetch.url);
  request->method = wide(fetch.method);
  request->headers->entries = fetch.headers;
  // Browsers send Origin with methods other than GET and HEAD, so it is filled in unless the
  // caller gave one. A POST from a view still on about:blank carries "null".
  BOOL has_origin = FALSE;
  request->headers->Contains(L"Origin", &has_origin);
  if (!has_origin && fetch.method != "GET" && fetch.method != "HEAD")
    request->headers->entries.emplace_back("Origin", web_view->origin());
  // A body file takes precedence over body. Sharing is left open, so other handles can go on
  // reading or writing the file while the stream is in use.
  if (!fetch.body_file.empty()) {
    IStream* stream = nullptr;
    const HRESULT opened =
        SHCreateStreamOnFileEx(fetch.body_file.c_str(), STGM_READ | STGM_SHARE_DENY_NONE,
                               FILE_ATTRIBUTE_NORMAL, FALSE, nullptr, &stream);
    if (FAILED(opened)) {
      FetchResult result;
      result.error = "cannot open the body file";
      impl_->post([done, result] { done(result); });
      return;
    }
    request->content = Ref<IStream>::adopt(stream);
  } else if (!fetch.body.empty() || (fetch.method != "GET" && fetch.method != "HEAD")) {
    // A POST with an empty body still gets a stream, of length zero, while a GET without a body
    // gets none. The memory stream copies the bytes, so fetch.body need not outlive it.
    request->content = Ref<IStream>::adopt(SHCreateMemStream(
        reinterpret_cast<const BYTE*>(fetch.body.data()), static_cast<UINT>(fetch.body.size())));
  }
  web_view->request(request, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH, std::move(done));
}

PageBuffer Runtime::page_buffer(int view, int post) const {
  Controller* controller = impl_->view(view);
  if (!controller)
    return {};
  const auto& posted = controller->web_view->posted_buffers;
  const auto found = posted.find(post);
  if (found == posted.end())
    return {};
  // The data pointer is borrowed through this entry. It must not be used after
  // release_page_buffer() or after a navigation has replaced the document.
  const PostedBuffer& buffer = found->second;
  return {buffer.view->data(), buffer.view->size(), buffer.writable, buffer.additional_data};
}

bool Runtime::release_page_buffer(int view, int post) {
  Controller* controller = impl_->view(view);
  return controller && controller->web_view->posted_buffers.erase(post) > 0;
}

bool Runtime::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(limit.count());
  while (!done()) {
    const ULONGLONG now = GetTickCount64();
    if (now >= end)
      return false;
    // Waits only for the time left: with a limit of 100 ms, waking after 30 ms leaves 70. Using
    // the same reading of the clock as the test above keeps end - now from wrapping.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
    MSG message;
    // The queue is emptied before the next wait, because MsgWaitForMultipleObjects wakes for new
    // input and not for messages already seen and left there.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  return true;
}

// The order of the branches is a rule: endSession needs no view; state, closeWindow and focus need
// one that exists; the rest need one that is open. done is called without being tested, so it has
// to be callable.
void Runtime::perform(const Json& op, Reply done) {
  Impl* impl = impl_.get();
  const std::string name = op.value("op", "");
  if (name == "endSession") {
    std::vector<HWND> windows;
    EnumWindows(collect_window, reinterpret_cast<LPARAM>(&windows));
    const LPARAM reason = op.value("lParam", 0);
    Json answers = Json::array();
    bool all_agree = true;
    for (HWND window : windows) {
      // Every window is asked, even after one has refused, so that the reply lists all the
      // answers.
      const bool agrees = SendMessageW(window, WM_QUERYENDSESSION, 0, reason) != FALSE;
      all_agree = all_agree && agrees;
      answers.push_back(
          {{"window", handle_json(window)}, {"title", window_title(window)}, {"agrees", agrees}});
    }
    // The second round carries the joint result: if one of two windows refuses, both get
    // WM_ENDSESSION with FALSE. Handling an earlier message may have destroyed a window, hence the
    // IsWindow() test.
    for (HWND window : windows) {
      if (IsWindow(window))
        SendMessageW(window, WM_ENDSESSION, all_agree, reason);
    }
    done({{"ok", true}, {"windows", answers}, {"ended", all_agree}});
    return;
  }
  // An operation without a view number gets 0, which no view has, and ends in the error below.
  const int number = op.value("view", 0);
  Controller* controller = impl->view(number);
  if (!controller) {
    done(error("no view " + std::to_string(number)));
    return;
  }
  WebView* web_view = controller->web_view.get();
  if (name == "state") {
    Json state = controller->state();
    state["ok"] = true;
    done(state);
    return;
  }
  if (name == "closeWindow") {
    // ok means that WM_CLOSE was queued, not that the window has closed: its procedure handles the
    // message later and may keep the window open.
    const BOOL posted = PostMessageW(controller->top_level(), WM_CLOSE, 0, 0);
    done(posted ? Json{{"ok", true}} : error("the window is gone"));
    return;
  }
  if (name == "focus") {
    SetForegroundWindow(controller->top_level());
    if (controller->window)
      SetFocus(controller->window);
    done({{"ok", true}});
    return;
  }
  if (controller->closed) {
    done(error("view " + std::to_string(number) + " is closed"));
    return;
  }
  if (name == "postMessage") {
    if (!web_view->settings->values["IsWebMessageEnabled"]) {
      done(error("web messages are disabled"));
      return;
    }
    auto args = make<WebMessageReceivedArgs>();
    // An explicit source lets the message appear to come from a page other than the current one.
    args->source = op.contains("source") ? wide(op["source"].get<std::string>()) : web_view->source;
    args->message = op.value("json", Json());
    web_view->web_message_received.raise(web_view, args.get());
    done({{"ok", true}});
    return;
  }
  if (name == "frameNavigate") {
    // A frame inside the page starts a navigation: only whether the host lets it go is seen
    // (the stand-in has no frames to load).
    auto starting = make<NavigationStartingArgs>();
    starting->uri = wide(op.value("url", ""));
    web_view->frame_navigation_starting.raise(web_view, starting.get());
    done({{"ok", true}, {"cancelled", starting->cancel}});
    return;
  }
  if (name == "navigate") {
    web_view->navigate(wide(op.value("url", "")), true, [done](const Json& outcome) {
      // ok says that the operation was carried out, not that the page loaded: a 404 answers with
      // ok true and success false.
      Json reply = outcome;
      if (!reply.contains("error"))
        reply["ok"] = true;
      done(reply);
    });
    return;
  }
  if (name == "fetch") {
    FetchRequest request;
    request.method = op.value("method", "GET");
    request.url = op.value("url", "");
    if (op.contains("headers")) {
      // A JSON object holds each name once, so repeated headers need a direct call to fetch().
      for (const auto& [header, value] : op["headers"].items())
        request.headers.emplace_back(header, value.get<std::string>());
    }
    if (op.contains("body") && !base64_decode(op["body"].get<std::string>(), request.body)) {
      done(error("the body is not base64"));
      return;
    }
    request.body_file = wide(op.value("bodyFile", ""));
    fetch(number, std::move(request), [done](const FetchResult& result) {
      Json reply = fetch_result_json(result);
      reply["ok"] = true;
      done(reply);
    });
    return;
  }
  if (name == "newWindow") {
    auto args = make<NewWindowRequestedArgs>(impl->poster());
    args->uri = wide(op.value("url", ""));
    web_view->new_window_requested.raise(web_view, args.get());
    // Read after the deferrals have completed, since the host may decide late. A popup counts as
    // opened when the host neither handled the request nor supplied a window.
    args->deferrals.then([impl, args, number, done] {
      const bool popup = !args->handled && !args->new_window;
      Json outcome = {{"view", number},
                      {"url", utf8(args->uri)},
                      {"handled", args->handled},
                      {"newWindowSet", static_cast<bool>(args->new_window)},
                      {"popupOpened", popup}};
      Json event = outcome;
      event["event"] = "newWindow";
      impl->emit(event);
      outcome["ok"] = true;
      done(outcome);
    });
    return;
  }
  if (name == "download") {
    auto args = make<DownloadStartingArgs>(impl->poster());
    args->operation->uri = wide(op.value("url", ""));
    args->result_path = wide(op.value("suggestedPath", ""));
    // Arguments and operation start with the same path; the outcome reports the one in the
    // arguments, as it stands after the deferrals.
    args->operation->result_path = args->result_path;
    web_view->download_starting.raise(web_view, args.get());
    args->deferrals.then([impl, args, number, done] {
      Json outcome = {{"view", number},
                      {"url", utf8(args->operation->uri)},
                      {"cancelled", args->cancel},
                      {"handled", args->handled},
                      {"resultFilePath", utf8(args->result_path)}};
      Json event = outcome;
      event["event"] = "download";
      impl->emit(event);
      outcome["ok"] = true;
      done(outcome);
    });
    return;
  }
  if (name == "readSharedBuffer" || name == "writeSharedBuffer" || name == "releaseSharedBuffer") {
    const int post = op.value("post", 0);
    const PageBuffer buffer = page_buffer(number, post);
    if (!buffer.data) {
      done(error("no shared buffer " + std::to_string(post)));
      return;
    }
    if (name == "releaseSharedBuffer") {
      release_page_buffer(number, post);
      done({{"ok", true}});
      return;
    }
    if (name == "writeSharedBuffer") {
      std::string bytes;
      const std::uint64_t offset = op.value("offset", std::uint64_t{0});
      if (!base64_decode(op.value("body", ""), bytes)) {
        done(error("the body is not base64"));
        return;
      }
      if (!buffer.writable) {
        done(error("the buffer is read-only"));
        return;
      }
      // Testing the offset first keeps size - offset from wrapping. With a 16-byte buffer and
      // offset 12, 4 bytes fit and 5 are refused; offset 16 passes only with an empty body.
      if (offset > buffer.size || bytes.size() > buffer.size - offset) {
        done(error("past the end of the buffer"));
        return;
      }
      std::memcpy(buffer.data + offset, bytes.data(), bytes.size());
      done({{"ok", true}});
      return;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(buffer.data), buffer.size);
    Json reply = {{"ok", true},
                  {"size", buffer.size},
                  {"access", buffer.writable ? "readWrite" : "readOnly"},
                  {"additionalData", buffer.additional_data},
                  {"sha256", sha256_hex(bytes)}};
    if (buffer.size <= kReportedBodyLimit)
      reply["body"] = base64_encode(bytes);
    done(reply);
    return;
  }
  if (name == "processFailed") {
    auto args = make<ProcessFailedArgs>();
    const auto kind = kFailureKinds.find(op.value("kind", "browserProcessExited"));
    if (kind == kFailureKinds.end()) {
      done(error("unknown failure kind"));
      return;
    }
    args->kind = kind->second;
    // Other kinds leave the view open and are told to this view's handlers alone.
    if (args->kind != COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
      web_view->process_failed.raise(web_view, args.get());
      done({{"ok", true}});
      return;
    }
    // The browser takes every view of its environment with it; each is told.
    const std::shared_ptr<BrowserProcess> browser = controller->browser;
    browser->ended = true;
    // The views are all closed before a handler is raised, so a handler that looks at a sibling
    // finds it closed already. With 1 and 2 on this browser, 2 closed earlier and 3 on another,
    // only 1 is collected. The bare pointers stay valid because the runtime's list never drops a
    // controller.
    std::vector<Controller*> lost;
    for (int number = 1; number <= impl->view_count(); ++number) {
      Controller* each = impl->view(number);
      if (each->browser == browser && !each->closed) {
        each->lose_browser();
        lost.push_back(each);
      }
    }
    Json views = Json::array();
    for (Controller* each : lost) {
      views.push_back(each->web_view->view);
      each->web_view->process_failed.raise(each->web_view.get(), args.get());
    }
    impl->emit({{"event", "browserProcessExited"}, {"views", views}});
    done({{"ok", true}, {"views", views}});
    return;
  }
  // Reached only with an open view: an unknown name together with a bad view number gets the
  // view's error instead.
  done(error("unknown operation " + name));
}

}  // namespace vantor::standin
