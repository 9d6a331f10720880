/*
 * Keeps the top-level windows with their web views and carries calls from other threads to the UI
 * thread, which owns the window map. A build makes the frame, enters it in the map, then makes the
 * controller, attaches site and transport, adds the scripts and navigates; a window that gets
 * through all this is marked reported and its label goes into the mutex-guarded live set. Closing
 * runs in two steps: on_destroyed lets go of the web view and tells the shell, on_released erases
 * the map entry. Creating a web view pumps messages, so a window can close in the middle of its
 * own build.
 */
#include "platform/windows/webview/webview2_host.hpp"

#include <thread>
#include <utility>
#include <vector>

#include "platform/windows/application/message_loop.hpp"
#include "platform/windows/system/wide_text.hpp"
#include "platform/windows/webview/file_drop.hpp"
#include "platform/windows/webview/top_level_window.hpp"
#include "platform/windows/webview/webview2_environment.hpp"
#include "platform/windows/webview/webview2_window.hpp"

namespace vantor::windows_edition {

// The line break before the closing brace matters: a source ending in a // comment would otherwise
// comment the brace out.
std::string main_frame_only(const std::string& source) {
  // A block, not a function: the scripts are self-contained (each one an immediately called
  // function), and a block keeps whatever they declare where it was.
  return "if (window.top === window) {\n" + source + "\n}\n";
}

WebView2Host::WebView2Host(UiDispatcher& ui, Folders& folders,
                           ComRef<ICoreWebView2Environment> environment,
                           ChooseDownloadPath choose_download_path, Background background)
    : ui_(ui),
      window_state_(folders),
      environment_(std::move(environment)),
      choose_download_path_(std::move(choose_download_path)),
      background_(std::move(background)) {
  // Without a runner from the caller, each task gets a detached thread of its own.
  if (!background_) {
    background_ = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  }
}

WebView2Host::~WebView2Host() {
  // Windows still open go without reporting: the program is ending.
  ending_ = true;
  // With no callbacks left, report answers proceed and forget announces no last window, whatever
  // the frames still send while the map is cleared.
  events_ = {};
  for (auto& [label, window] : windows_) {
    if (window->drop != nullptr && window->frame->alive()) {
      window->drop->disconnect();
      ::RevokeDragDrop(window->frame->handle());
    }
    if (window->controller)
      window->controller->Close();
  }
  windows_.clear();
}

Result<void> WebView2Host::build_window(const WindowSettings& settings) {
  return ui_.run_and_wait([&] { return build_on_ui(settings); });
}

Result<void> WebView2Host::build_on_ui(const WindowSettings& settings) {
  if (ending_)
    return fail("the program is ending");
  if (find(settings.label) != nullptr)
    return fail("a window with this label exists");
  auto window = std::make_unique<Window>();
  window->label = settings.label;
  window->settings = settings;
  const WindowLabel label = settings.label;

  auto frame = TopLevelWindow::create(settings, window_state_.load(label), {});
  if (!frame)
    return std::unexpected(frame.error());
  window->frame = std::move(*frame);
  // The callbacks may keep this pointer: the map holds the Window through a unique_ptr, so its
  // address stays the same until the entry is erased.
  Window* raw = window.get();
  window->frame->set_events(TopLevelWindow::Events{
      .close_requested = [this, raw] { return on_close_requested(*raw); },
      .activated =
          [this, raw] {
            report(*raw, WindowEvent{WindowEvent::Kind::focus_gained, {}});
          },
      .deactivated = {},
      .keyboard_focus =
          [raw] {
            if (raw->controller && !raw->showing_error)
              raw->controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
          },
      .resized =
          [raw](RECT client, bool visible) {
            if (!raw->controller)
              return;
            raw->controller->put_Bounds(client);
            // A resize must not bring the web view back over the error text, so visibility depends
            // on both.
            raw->controller->put_IsVisible(visible && !raw->showing_error ? TRUE : FALSE);
          },
      .moved =
          [raw] {
            if (raw->controller)
              raw->controller->NotifyParentWindowPositionChanged();
          },
      .whats_new =
          [this] {
            if (events_.whats_new)
              events_.whats_new();
          },
      .session_ending =
          [this] {
            if (events_.session_ending)
              events_.session_ending();
            end_session();
          },
      .destroyed = [this, raw] { on_destroyed(*raw); },
      .released = [this, label, raw] { on_released(label, raw); },
  });
  // Entered before the web view is made, because messages are handled during that wait:
  // end_session must find this window, and a second build with the same label must be refused.
  windows_[label] = std::move(window);

  // While this is set, on_released leaves the map entry alone. Without it, a close during the wait
  // would free the Window and raw would dangle when create_web_view returns.
  raw->building = true;
  auto made = create_web_view(*raw, settings);
  raw->building = false;
  if (!made) {
    // Never reported: the shell forgets the label itself.
    if (raw->frame->alive()) {
      raw->frame->destroy();  // released at once, and forgotten there
    } else {
      // The release has already come and gone while building was set, so the entry is erased here.
      forget(label, raw);  // closed while it was being built
    }
    return made;
  }
  // From here on events reach the shell. Until now report answered proceed by itself, so a window
  // closed during its build was never announced.
  raw->reported = true;
  {
    std::lock_guard lock(live_mutex_);
    live_.insert(label);
  }
  raw->drop = take_file_drops(raw->frame->handle(),
                              [this, raw](const WindowEvent& event) { report(*raw, event); });
  raw->frame->show_first();
  return {};
}

// Serves both a first build and a replacement after the browser process ended. On failure the
// window is left without a controller. Callers set building around it, since it pumps messages.
Result<void> WebView2Host::create_web_view(Window& window, const WindowSettings& settings) {
  if (!environment_)
    return fail("no WebView2 environment");
  auto [handler, outcome] =
      completion_handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                         ICoreWebView2Controller>(
          IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler);
  const HRESULT started =
      environment_->CreateCoreWebView2Controller(window.frame->handle(), handler.get());
  if (FAILED(started))
    return fail("the web view could not be created (" + hresult_text(started) + ")");
  // The controller reports back through this thread's messages; the window may be closed
  // meanwhile (the session ends), and then the wait is over too.
  pump_until([&] { return outcome->finished || window.destroyed; });
  // Checked before the outcome: a controller that arrived for a destroyed window belongs to nobody
  // else and must be closed here.
  if (window.destroyed) {
    if (outcome->made)
      outcome->made->Close();
    return fail("the window was closed before its web view was ready");
  }
  // Neither finished nor destroyed means the message loop itself stopped.
  if (!outcome->finished)
    return fail("the program ended before the web view was ready");
  if (FAILED(outcome->result) || !outcome->made)
    return fail("the web view could not be created (" + hresult_text(outcome->result) + ")");

  window.controller = outcome->made;
  // rebuild_web_view compares this with the host's counter. A window still at 0 when the counter
  // is 1 can take the present environment at once; equal numbers mean a new one has to be made
  // first.
  window.environment_generation = environment_generation_;
  if (FAILED(window.controller->get_CoreWebView2(window.view.put())) || !window.view) {
    window.controller->Close();
    window.controller.reset();
    return fail("the web view has no CoreWebView2");
  }
  configure_controller(window.controller.get(), window.frame->client_rect());
  configure_settings(window.view.get());
  // Subscribed before Navigate, so the first navigation's events are seen too.
  watch_page(window);
  // The site and the transport come before the first navigation and the first script.
  if (attachments_.attach_scheme)
    attachments_.attach_scheme(window.view.get(), window.label);
  if (attachments_.attach_bridge)
    attachments_.attach_bridge(window.view.get(), window.label);
  add_scripts(window, settings);
  const HRESULT navigated = window.view->Navigate(wide_from_utf8(settings.url).c_str());
  if (FAILED(navigated)) {
    window.controller->Close();
    window.controller.reset();
    window.view.reset();
    return fail("the web view refused the start page (" + hresult_text(navigated) + ")");
  }
  return {};
}

void WebView2Host::add_scripts(Window& window, const WindowSettings& settings) {
  // Added in order; each runs at document start before the page's own scripts, in the
  // order added. The invoke function comes first so every later script finds it.
  std::vector<std::string> sources;
  // The invoke script goes in as it stands, without the main-frame check.
  if (!attachments_.invoke_script.empty())
    sources.push_back(attachments_.invoke_script);
  for (const auto& script : settings.scripts) {
    sources.push_back(script.frames == InjectedScript::Frames::all
                          ? script.source
                          : main_frame_only(script.source));
  }
  // The scripts belong to this one web view, so a replacement has to add them all again.
  for (const auto& source : sources)
    window.view->AddScriptToExecuteOnDocumentCreated(wide_from_utf8(source).c_str(), nullptr);
}

// A destroyed window stays in the map until it is released, but counts as gone here. Look the
// label up again after anything that pumps messages, as the Window may have been erased meanwhile.
WebView2Host::Window* WebView2Host::find(const WindowLabel& label) {
  auto it = windows_.find(label);
  if (it == windows_.end() || it->second->destroyed)
    return nullptr;
  return it->second.get();
}

HWND WebView2Host::window_handle(const WindowLabel& label) {
  Window* window = find(label);
  return window != nullptr ? window->frame->handle() : nullptr;
}

// False while a window is still being built. A true answer can be out of date at once, so work on
// the UI thread looks the label up again.
bool WebView2Host::window_exists(const WindowLabel& label) {
  std::lock_guard lock(live_mutex_);
  return live_.contains(label);
}

bool WebView2Host::is_focused(const WindowLabel& label) {
  return ui_.run_and_wait([&] {
    Window* window = find(label);
    return window != nullptr && window->frame->is_active();
  });
}

std::optional<WindowPlacement> WebView2Host::placement(const WindowLabel& label) {
  return ui_.run_and_wait([&]() -> std::optional<WindowPlacement> {
    Window* window = find(label);
    if (window == nullptr)
      return std::nullopt;
    return placement_of(window->frame->facts());
  });
}

void WebView2Host::unminimize(const WindowLabel& label) {
  ui_.run_and_wait([&] {
    if (Window* window = find(label))
      window->frame->unminimize();
  });
}

void WebView2Host::show(const WindowLabel& label) {
  ui_.run_and_wait([&] {
    if (Window* window = find(label))
      window->frame->show();
  });
}

void WebView2Host::focus(const WindowLabel& label) {
  ui_.run_and_wait([&] {
    if (Window* window = find(label))
      window->frame->focus();
  });
}

void WebView2Host::set_title(const WindowLabel& label, const std::string& title) {
  ui_.run_and_wait([&] {
    if (Window* window = find(label))
      window->frame->set_title(title);
  });
}

// True means the script was queued for a window that was live at that moment, not that it ran.
bool WebView2Host::evaluate_script(const WindowLabel& label, const std::string& script) {
  if (!window_exists(label))
    return false;
  // Queued, never waited for: evaluations from one thread keep their order in the queue,
  // and the web view runs ExecuteScript calls in the order made.
  ui_.post([this, label, script] {
    // The caller has returned by now, hence the copies of label and script, and the window may
    // have closed since the check.
    Window* window = find(label);
    if (window != nullptr && window->view)
      window->view->ExecuteScript(wide_from_utf8(script).c_str(), nullptr);
  });
  return true;
}

std::optional<std::string> WebView2Host::current_url(const WindowLabel& label) {
  return ui_.run_and_wait([&]() -> std::optional<std::string> {
    Window* window = find(label);
    if (window == nullptr || !window->view)
      return std::nullopt;
    LPWSTR source = nullptr;
    if (FAILED(window->view->get_Source(&source)) || source == nullptr)
      return std::nullopt;
    // get_Source hands over memory that the caller must free, so the text is copied first.
    std::string url = utf8_from_wide(source);
    ::CoTaskMemFree(source);
    return url;
  });
}

// Goes through a close request, so the page may still refuse; end_session destroys the frame
// instead.
void WebView2Host::close_window(const WindowLabel& label) {
  ui_.post([this, label] {
    if (Window* window = find(label))
      window->frame->request_close();
  });
}

Result<void> WebView2Host::print(const WindowLabel& label) {
  if (!window_exists(label))
    return fail("the window is gone");
  // The print UI opens asynchronously: this returns as soon as it was asked for.
  return ui_.run_and_wait([&]() -> Result<void> {
    Window* window = find(label);
    if (window == nullptr || !window->view)
      return fail("the window is gone");
    // An older runtime lacks this interface, and the query then comes back empty.
    auto printing = window->view.query<ICoreWebView2_16>(IID_ICoreWebView2_16);
    if (!printing)
      return fail("this WebView2 runtime cannot print");
    const HRESULT shown = printing->ShowPrintUI(COREWEBVIEW2_PRINT_DIALOG_KIND_BROWSER);
    if (FAILED(shown))
      return fail("the print dialog could not be shown (" + hresult_text(shown) + ")");
    return {};
  });
}

// A window the shell has not been told of, or a host without a listener, gets proceed, so nothing
// holds up its close.
CloseDecision WebView2Host::report(Window& window, const WindowEvent& event) {
  if (!window.reported || !events_.window_event)
    return CloseDecision::proceed;
  return events_.window_event(window.label, event);
}

bool WebView2Host::on_close_requested(Window& window) {
  // The page may hold unsaved work: it is asked first, and the window is closed again once
  // it agrees. An ending session asks no page.
  if (ending_)
    return true;
  return report(window, WindowEvent{WindowEvent::Kind::close_requested, {}}) !=
         CloseDecision::prevent;
}

void WebView2Host::on_destroyed(Window& window) {
  // Set first: it ends the wait in create_web_view and hides the window from find during the steps
  // below.
  window.destroyed = true;
  // An unreported window has no drop target and no live label yet, and create_web_view cleans up
  // its own controller.
  if (!window.reported)
    return;
  // Remembered for the next window with this label, however it closes.
  save_geometry(window);
  if (window.drop != nullptr) {
    // Disconnected before the revoke, which releases OLE's reference to the target; the pointer
    // may be dead afterwards.
    window.drop->disconnect();
    ::RevokeDragDrop(window.frame->handle());
    window.drop = nullptr;
  }
  drop_web_view(window);
  {
    std::lock_guard lock(live_mutex_);
    live_.erase(window.label);
  }
  // Told last and outside the lock: a listener that calls window_exists gets false, and does not
  // block on a mutex this thread holds.
  report(window, WindowEvent{WindowEvent::Kind::destroyed, {}});
}

// Site and transport are detached while the view still exists. A window without a controller can
// be passed too.
void WebView2Host::drop_web_view(Window& window) {
  if (attachments_.detach_bridge)
    attachments_.detach_bridge(window.label);
  if (attachments_.detach_scheme)
    attachments_.detach_scheme(window.label);
  if (window.controller)
    window.controller->Close();
  window.view.reset();
  window.controller.reset();
}

void WebView2Host::on_released(const WindowLabel& label, Window* window) {
  // A window closed while it is being built stays until its builder has let go of it.
  if (!window->building)
    forget(label, window);
}

void WebView2Host::forget(const WindowLabel& label, Window* window) {
  auto it = windows_.find(label);
  // Compares the pointer as well as the label, so a late release cannot erase a newer window under
  // the same label.
  if (it != windows_.end() && it->second.get() == window)
    windows_.erase(it);
  // The erase may have destroyed the window and the callback that held the label, so neither is
  // used from here on.
  if (windows_.empty() && events_.last_window_closed)
    events_.last_window_closed();
}

void WebView2Host::save_geometry(Window& window) {
  const WindowFacts facts = window.frame->facts();
  std::optional<SavedGeometry> previous;
  // The earlier record is read only when the frame cannot give its restored size or position.
  if (!facts.restored_client || !facts.restored_position)
    previous = window_state_.load(window.label);
  window_state_.save(window.label, geometry_to_save(facts, previous));
}

void WebView2Host::end_session() {
  // Set before any window goes, so that no page is asked and no new window is built while they
  // close.
  ending_ = true;
  // Destroyed directly rather than sent a close request: nothing is asked. A dialog owned by
  // a window goes with it.
  std::vector<WindowLabel> open;
  // Labels are copied because destroying a frame can erase its entry, which would break a loop
  // over the map itself.
  for (auto& [label, window] : windows_)
    open.push_back(label);
  for (const auto& label : open) {
    // Looked up afresh, since closing one window may already have taken a later one in the list
    // with it.
    if (Window* window = find(label))
      window->frame->destroy();
  }
}

}  // namespace vantor::windows_edition
