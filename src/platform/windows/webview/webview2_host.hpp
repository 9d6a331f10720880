#pragma once

#include <windows.h>

#include <WebView2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/app/page_recovery.hpp"
#include "core/app/system_events.hpp"
#include "core/ports/environment.hpp"
#include "core/ports/web_view_host.hpp"
#include "core/shell/window_state.hpp"
#include "platform/windows/application/ui_dispatcher.hpp"
#include "platform/windows/webview/com_object.hpp"
#include "platform/windows/webview/webview_attachments.hpp"

namespace vantor::windows_edition {

// What the host reports to the shell. Every callback runs on the UI thread.
struct HostEvents {
  // A new main document replaced the window's page, before any of its scripts ran.
  std::function<void(const WindowLabel&)> page_committed;
  std::function<void(const WindowLabel&)> page_loaded;
  // Prevent keeps a window open whose close was requested; other events ignore it.
  std::function<CloseDecision(const WindowLabel&, const WindowEvent&)> window_event;
  // The web process of the window's page ended without being asked to.
  std::function<PageEndAction(const WindowLabel&)> page_ended;
  // The "whatsnew" item of a window's system menu.
  std::function<void()> whats_new;
  // The session is ending (logout, shutdown): called before every window is closed, so the
  // program can make sure it leaves in time.
  std::function<void()> session_ending;
  // The last window is gone: the program's message loop may end.
  std::function<void()> last_window_closed;
};

// Where a download goes: the user's choice of a file (proposing `proposed`, asking before
// overwriting), or nothing when cancelled. Called off the UI thread; `owner` is the window
// of the page that started the download.
using ChooseDownloadPath =
    std::function<std::optional<std::string>(HWND owner, const std::string& proposed)>;

// Runs a task off the UI thread (the download question waits for the user there).
using Background = std::function<void(std::function<void()>)>;

// Makes a new environment on the UI thread, once the browser process of the one before has
// ended; an error names the cause.
using EnvironmentSource = std::function<Result<ComRef<ICoreWebView2Environment>>()>;

// Top-level Win32 windows, each with one WebView2 controller, all from one environment.
//
// Threads: constructed and destroyed on the UI thread (an STA with OLE initialised, for the
// drop targets). The WebViewHost methods may be called from any thread (they forward to the
// UI thread and, where they return something, wait for it; on the UI thread they run
// directly). The window and web view events run on the UI thread.
class WebView2Host final : public WebViewHost {
 public:
  WebView2Host(UiDispatcher& ui, Folders& folders, ComRef<ICoreWebView2Environment> environment,
               ChooseDownloadPath choose_download_path, Background background = {});
  ~WebView2Host() override;
  WebView2Host(const WebView2Host&) = delete;
  WebView2Host& operator=(const WebView2Host&) = delete;

  // Before the first window.
  void set_events(HostEvents events) { events_ = std::move(events); }
  void set_attachments(WebViewAttachments attachments) { attachments_ = std::move(attachments); }
  // Without one, a window whose browser process ended shows the error text.
  void set_environment_source(EnvironmentSource source) { environment_source_ = std::move(source); }

  // UI thread: the environment new web views come from (responses to their requests too).
  ICoreWebView2Environment* environment() const { return environment_.get(); }

  void post_to_ui(std::function<void()> task) override { ui_.post(std::move(task)); }
  bool on_ui_thread() const override { return ui_.on_ui_thread(); }
  Result<void> build_window(const WindowSettings& settings) override;
  bool window_exists(const WindowLabel& label) override;
  bool is_focused(const WindowLabel& label) override;
  std::optional<WindowPlacement> placement(const WindowLabel& label) override;
  void unminimize(const WindowLabel& label) override;
  void show(const WindowLabel& label) override;
  void focus(const WindowLabel& label) override;
  void set_title(const WindowLabel& label, const std::string& title) override;
  bool evaluate_script(const WindowLabel& label, const std::string& script) override;
  std::optional<std::string> current_url(const WindowLabel& label) override;
  void close_window(const WindowLabel& label) override;
  Result<void> print(const WindowLabel& label) override;

  // UI thread: the window of a label, for dialogs that need an owner; null when none.
  HWND window_handle(const WindowLabel& label);

  // UI thread: the session is ending (logout, shutdown, an update taking the program's
  // place). Every window closes now, asking no page, with its geometry kept.
  void end_session();

  struct Window;

 private:
  Result<void> build_on_ui(const WindowSettings& settings);
  Result<void> create_web_view(Window& window, const WindowSettings& settings);
  void watch_page(Window& window);
  void add_scripts(Window& window, const WindowSettings& settings);
  Window* find(const WindowLabel& label);  // UI thread; windows not being destroyed
  CloseDecision report(Window& window, const WindowEvent& event);
  bool on_close_requested(Window& window);
  void on_destroyed(Window& window);
  // The window's web view closed and let go, with the site and the transport it had.
  void drop_web_view(Window& window);
  void on_released(const WindowLabel& label, Window* window);
  void forget(const WindowLabel& label, Window* window);
  void on_page_ended(const WindowLabel& label, COREWEBVIEW2_PROCESS_FAILED_KIND kind);
  void show_page_error(Window& window);
  void rebuild_web_view(const WindowLabel& label);
  void replace_web_view(Window& window);
  void on_download(const WindowLabel& label, ICoreWebView2DownloadStartingEventArgs* args);
  void finish_download(std::uint64_t id, const std::optional<std::string>& path);
  void save_geometry(Window& window);

  UiDispatcher& ui_;
  WindowStateStore window_state_;
  ComRef<ICoreWebView2Environment> environment_;
  EnvironmentSource environment_source_;
  unsigned environment_generation_ = 0;  // UI thread only
  // A new environment is being made; windows that need it too wait here (UI thread only).
  bool renewing_environment_ = false;
  std::vector<WindowLabel> awaiting_environment_;
  ChooseDownloadPath choose_download_path_;
  Background background_;
  HostEvents events_;
  WebViewAttachments attachments_;
  std::map<WindowLabel, std::unique_ptr<Window>> windows_;  // UI thread only
  bool ending_ = false;                                     // UI thread only

  // Downloads waiting for the user's answer, UI thread only: their arguments and deferrals
  // never leave the UI thread.
  struct PendingDownload;
  std::map<std::uint64_t, std::unique_ptr<PendingDownload>> downloads_;
  std::uint64_t next_download_ = 1;

  // Labels with a live window, readable from any thread without a trip to the UI.
  mutable std::mutex live_mutex_;
  std::set<WindowLabel> live_;
};

// A main-frame-only script as WebView2 must be given it: WebView2 runs document-created
// scripts in every frame, so the script itself checks that it is in the top window.
std::string main_frame_only(const std::string& source);

}  // namespace vantor::windows_edition
