#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/ports/web_view_host.hpp"
#include "core/result.hpp"
#include "core/shell/window_state.hpp"
#include "platform/windows/webview/window_geometry.hpp"

namespace vantor::windows_edition {

// The system menu item that shows what is new in this version (the program has no menu
// of its own).
inline constexpr UINT kWhatsNewCommand = 0x1F10;  // below 0xF000: the system's own commands
inline constexpr wchar_t kWhatsNewItemText[] = L"새 기능 보기";

// One top-level window of the program, without its web view: its frame, its size and place
// in physical pixels at its own DPI (per-monitor aware), the system's messages turned into
// calls of `Events`, and the text it shows instead of a page when the page cannot be shown.
//
// Threads: UI thread only. The object is owned by whoever created it; the window may be
// destroyed first (by the user, by end of session), after which `released` is the last call
// it makes and the object may be deleted inside it.
class TopLevelWindow {
 public:
  struct Events {
    // The user (or the system) asks to close. True: close now. False: keep it open.
    std::function<bool()> close_requested;
    std::function<void()> activated;
    std::function<void()> deactivated;
    // The window itself took the keyboard focus: hand it on to the web view.
    std::function<void()> keyboard_focus;
    // The client area changed size (physical pixels); also when the window is minimised
    // (then `visible` is false).
    std::function<void(RECT client, bool visible)> resized;
    std::function<void()> moved;
    std::function<void()> whats_new;
    // The session ends (logout, shutdown, restart): the program must end now.
    std::function<void()> session_ending;
    // WM_DESTROY: the window still exists, its children too.
    std::function<void()> destroyed;
    // WM_NCDESTROY: the window is gone; nothing of this object is used after this call.
    std::function<void()> released;
  };

  // Creates the window hidden, at the settings' size and place (or the geometry saved for
  // its label) at the DPI of the monitor it lands on, with the settings' minimum size.
  static Result<std::unique_ptr<TopLevelWindow>> create(const WindowSettings& settings,
                                                        const std::optional<SavedGeometry>& saved,
                                                        Events events);
  ~TopLevelWindow();
  TopLevelWindow(const TopLevelWindow&) = delete;
  TopLevelWindow& operator=(const TopLevelWindow&) = delete;

  HWND handle() const { return window_; }
  bool alive() const { return window_ != nullptr; }
  void set_events(Events events) { events_ = std::move(events); }

  // Shows the window for the first time (maximised when its saved geometry was), in front.
  void show_first();
  void set_title(const std::string& title);
  void unminimize();
  void show();
  void focus();
  // Asks to close: the request goes through `close_requested` as the close box's does.
  void request_close();
  // Destroys the window now, asking nothing.
  void destroy();
  bool is_active() const;

  // Shows `text` in place of any child (the web view must be hidden first).
  void show_text(const std::string& text);

  RECT client_rect() const;
  WindowFacts facts() const;

 private:
  explicit TopLevelWindow(const WindowSettings& settings, Events events);
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle_message(UINT message, WPARAM wparam, LPARAM lparam);
  FrameInsets insets(unsigned dpi) const;
  void fit_client_to(unsigned dpi);  // resizes to the logical client size at `dpi`
  void remember_restored();
  void paint_text();

  HWND window_ = nullptr;
  Events events_;
  LogicalSize min_inner_;       // logical
  LogicalSize initial_client_;  // logical, for the DPI the window lands on
  bool start_maximized_ = false;
  std::optional<Point> restored_position_;
  std::optional<LogicalSize> restored_client_;
  unsigned restored_dpi_ = kDefaultDpi;
  std::wstring text_;  // shown instead of a page when not empty
  HFONT text_font_ = nullptr;
};

}  // namespace vantor::windows_edition
