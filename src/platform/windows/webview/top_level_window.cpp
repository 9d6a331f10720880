/*
 * Owns one Win32 window through a C++ object. Creation works out bounds for a guessed DPI, makes
 * the window hidden, then corrects its size if it landed on a monitor with another DPI. During
 * WM_NCCREATE the window procedure stores the object in the window's user data, and from then on
 * messages go to handle_message, which calls the event functions and records the last normal
 * geometry that facts() reports. WM_NCDESTROY cuts that link and clears window_, so the object can
 * outlive its window, or be deleted inside the last callback.
 */
#include "platform/windows/webview/top_level_window.hpp"

#include <shellscalingapi.h>

#include <algorithm>
#include <utility>

#include "platform/windows/system/wide_text.hpp"

namespace vantor::windows_edition {
namespace {

constexpr wchar_t kWindowClass[] = L"kr.vantor.office.window";
// WS_VISIBLE is left out, so a new window stays hidden until show_first. WS_CLIPCHILDREN keeps the
// window's own painting off the area its children cover.
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
constexpr DWORD kExtendedStyle = 0;
// The margin around the text shown instead of a page, in logical pixels.
constexpr int kTextMargin = 48;

// The static initialiser runs on the first call only, so a procedure passed later has no effect
// and a failed registration is not tried again. The failure surfaces in create, where
// CreateWindowExW finds no such class.
void register_window_class(WNDPROC procedure) {
  static const bool registered = [procedure] {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.style = CS_HREDRAW | CS_VREDRAW;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = instance;
    // The program's icon group (resource 1); a test program without one gets the default.
    window_class.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
    window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    // A system colour index plus one is the form a window class takes in place of a real brush;
    // nothing has to be freed.
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = kWindowClass;
    return ::RegisterClassExW(&window_class) != 0;
  }();
  (void)registered;
}

// The DPI a window would have at the given point. A point off every monitor counts as the primary
// one; without a point, or when the query fails, the system DPI is used.
unsigned dpi_at(std::optional<Point> physical_guess) {
  if (!physical_guess)
    return ::GetDpiForSystem();
  const HMONITOR monitor =
      ::MonitorFromPoint(POINT{physical_guess->x, physical_guess->y}, MONITOR_DEFAULTTOPRIMARY);
  UINT x = 0;
  UINT y = 0;
  if (monitor == nullptr || FAILED(::GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &x, &y)) ||
      x == 0)
    return ::GetDpiForSystem();
  return x;
}

// From edges to origin and size: {100, 50, 900, 650} becomes {100, 50, 800, 600}.
Rect rect_of(const RECT& rect) {
  return Rect{rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
}

}  // namespace

// No window exists yet: create() makes it and also fills start_maximized_ and initial_client_.
TopLevelWindow::TopLevelWindow(const WindowSettings& settings, Events events)
    : events_(std::move(events)), min_inner_(settings.min_inner_size) {}

// A null window_ means WM_NCDESTROY has already run. Otherwise, with the user data cleared, the
// messages sent by DestroyWindow go to DefWindowProcW, so neither `destroyed` nor `released` is
// called.
TopLevelWindow::~TopLevelWindow() {
  if (window_ != nullptr) {
    // Destroyed with its owner: nothing of this object may be called any more.
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    events_ = {};
    ::DestroyWindow(window_);
  }
  // The font belongs to this object, not to the window, so it is freed even when the window went
  // first.
  if (text_font_ != nullptr)
    ::DeleteObject(text_font_);
}

namespace {

// Shrinks client and outer size by the same amount, leaving the position alone. Both are physical
// pixels here, whatever the type's name; only min_logical needs converting. With a work area 1366
// wide, an outer width of 1456 and a client width of 1440, the excess is 90: the client becomes
// 1350 and the outer 1366. When the minimum is larger than that, it wins and the window still
// overhangs.
void fit_to_work_area(InitialBounds& bounds, LogicalSize& outer, LogicalSize min_logical,
                      unsigned dpi) {
  const POINT at = bounds.position ? POINT{bounds.position->x, bounds.position->y} : POINT{0, 0};
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (!::GetMonitorInfoW(::MonitorFromPoint(at, MONITOR_DEFAULTTOPRIMARY), &monitor))
    return;
  const int room_x = monitor.rcWork.right - monitor.rcWork.left;
  const int room_y = monitor.rcWork.bottom - monitor.rcWork.top;
  const int excess_x = outer.width - room_x;
  const int excess_y = outer.height - room_y;
  if (excess_x > 0) {
    const int width = std::max(bounds.client.width - excess_x, to_physical(min_logical.width, dpi));
    outer.width -= bounds.client.width - width;
    bounds.client.width = width;
  }
  if (excess_y > 0) {
    const int height =
        std::max(bounds.client.height - excess_y, to_physical(min_logical.height, dpi));
    outer.height -= bounds.client.height - height;
    bounds.client.height = height;
  }
}

}  // namespace

// Bounds are computed twice because the position is needed to find the DPI, and the DPI to find
// the physical size. Events can fire before this returns, since resizing the new window sends
// WM_SIZE synchronously; handlers must not rely on the caller already holding the object.
Result<std::unique_ptr<TopLevelWindow>> TopLevelWindow::create(
    const WindowSettings& settings, const std::optional<SavedGeometry>& saved, Events events) {
  register_window_class(&TopLevelWindow::window_procedure);
  std::unique_ptr<TopLevelWindow> self(new TopLevelWindow(settings, std::move(events)));

  // The logical position names a point on some monitor; its DPI sizes the window. Where the
  // window really lands is known once it exists, and the size is fitted to that below.
  const InitialBounds guess = initial_bounds(settings, saved, kDefaultDpi);
  const unsigned dpi = dpi_at(guess.position);
  InitialBounds bounds = initial_bounds(settings, saved, dpi);
  // With window_ still null, insets() works from the style constants that CreateWindowExW gets
  // below. The result is in physical pixels.
  LogicalSize outer = outer_size(bounds.client, self->insets(dpi));
  // A place on a monitor that is no longer there (saved on a docked laptop, say) would put
  // the window out of reach: the system's default place instead.
  if (bounds.position) {
    // Only a rectangle that touches no monitor at all loses its position; one that is partly
    // visible keeps it.
    const RECT wanted{bounds.position->x, bounds.position->y, bounds.position->x + outer.width,
                      bounds.position->y + outer.height};
    if (::MonitorFromRect(&wanted, MONITOR_DEFAULTTONULL) == nullptr)
      bounds.position.reset();
  }
  // A window larger than the screen it opens on could be neither seen nor moved whole (a
  // 1440 × 900 page on a 1366 × 768 laptop): it is fitted to the work area, never below its
  // minimum.
  fit_to_work_area(bounds, outer, settings.min_inner_size, dpi);
  self->start_maximized_ = bounds.maximized;
  // Kept in logical units, after the fitting, so that fit_client_to can turn it into pixels for
  // another DPI.
  self->initial_client_ =
      LogicalSize{to_logical(bounds.client.width, dpi), to_logical(bounds.client.height, dpi)};

  const std::wstring title = wide_from_utf8(settings.title);
  const HWND window =
      ::CreateWindowExW(kExtendedStyle, kWindowClass, title.c_str(), kStyle,
                        bounds.position ? bounds.position->x : CW_USEDEFAULT,
                        bounds.position ? bounds.position->y : CW_USEDEFAULT, outer.width,
                        outer.height, nullptr, nullptr, ::GetModuleHandleW(nullptr), self.get());
  if (window == nullptr)
    return fail("the window could not be created",
                {static_cast<int>(::GetLastError()), std::system_category()});

  // The two differ when the system chose the place, or when most of the window lies on another
  // monitor than its corner. Zero means the query failed, and the size is left as it is.
  const unsigned actual = ::GetDpiForWindow(window);
  if (actual != 0 && actual != dpi)
    self->fit_client_to(actual);
  // A hidden new window is neither maximised nor minimised, so a normal geometry is on record
  // before show_first may maximise it.
  self->remember_restored();

  // FALSE gives this window its own copy of the system menu, so the added items appear in no other
  // window.
  if (HMENU menu = ::GetSystemMenu(window, FALSE)) {
    ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuW(menu, MF_STRING, kWhatsNewCommand, kWhatsNewItemText);
  }
  return self;
}

// An empty client rectangle is grown to its frame, which makes left and top negative: {-8, -31, 8,
// 8} yields insets of 8, 31, 8 and 8. The live style is read once the window exists, because the
// frame depends on it.
FrameInsets TopLevelWindow::insets(unsigned dpi) const {
  RECT frame{0, 0, 0, 0};
  const DWORD style =
      window_ != nullptr ? static_cast<DWORD>(::GetWindowLongPtrW(window_, GWL_STYLE)) : kStyle;
  const DWORD extended = window_ != nullptr
                             ? static_cast<DWORD>(::GetWindowLongPtrW(window_, GWL_EXSTYLE))
                             : kExtendedStyle;
  ::AdjustWindowRectExForDpi(&frame, style, FALSE, extended, dpi);
  return FrameInsets{-frame.left, -frame.top, frame.right, frame.bottom};
}

// Starts from the opening size, not the current one: called after the user has resized the window,
// it would undo that.
void TopLevelWindow::fit_client_to(unsigned dpi) {
  const LogicalSize client{to_physical(initial_client_.width, dpi),
                           to_physical(initial_client_.height, dpi)};
  const LogicalSize outer = outer_size(client, insets(dpi));
  ::SetWindowPos(window_, nullptr, 0, 0, outer.width, outer.height,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Keeps the last geometry the window had while neither maximised, minimised nor fullscreen.
// Position, client size and DPI are stored together, since the pixel values can't be converted
// without the DPI they were measured at.
void TopLevelWindow::remember_restored() {
  if (window_ == nullptr || ::IsZoomed(window_) || ::IsIconic(window_))
    return;
  // Windows has no fullscreen state to query, so it is judged from the measured facts.
  WindowFacts now = facts();
  if (is_fullscreen(now))
    return;
  restored_position_ = Point{now.outer.x, now.outer.y};
  restored_client_ = now.client;
  restored_dpi_ = now.dpi;
}

RECT TopLevelWindow::client_rect() const {
  RECT rect{0, 0, 0, 0};
  if (window_ != nullptr)
    ::GetClientRect(window_, &rect);
  return rect;
}

// Without a window the default facts are returned, and the remembered geometry is not filled in.
WindowFacts TopLevelWindow::facts() const {
  WindowFacts facts;
  if (window_ == nullptr)
    return facts;
  RECT outer{};
  ::GetWindowRect(window_, &outer);
  facts.outer = rect_of(outer);
  const RECT client = client_rect();
  facts.client = LogicalSize{client.right - client.left, client.bottom - client.top};
  facts.dpi = ::GetDpiForWindow(window_);
  if (facts.dpi == 0)
    facts.dpi = kDefaultDpi;
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (::GetMonitorInfoW(::MonitorFromWindow(window_, MONITOR_DEFAULTTONEAREST), &monitor))
    facts.monitor = rect_of(monitor.rcMonitor);
  facts.maximized = ::IsZoomed(window_) != FALSE;
  facts.minimized = ::IsIconic(window_) != FALSE;
  const auto style = ::GetWindowLongPtrW(window_, GWL_STYLE);
  // WS_CAPTION is made of two bits, one of them WS_BORDER: testing for non-zero would take a
  // window with only a border for one with a caption.
  facts.has_caption = (style & WS_CAPTION) == WS_CAPTION;
  facts.visible = ::IsWindowVisible(window_) != FALSE;
  facts.restored_position = restored_position_;
  facts.restored_client = restored_client_;
  facts.restored_dpi = restored_dpi_;
  return facts;
}

void TopLevelWindow::show_first() {
  ::ShowWindow(window_, start_maximized_ ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
  ::UpdateWindow(window_);
  ::SetForegroundWindow(window_);
}

void TopLevelWindow::set_title(const std::string& title) {
  ::SetWindowTextW(window_, wide_from_utf8(title).c_str());
}

// The test matters: SW_RESTORE on a maximised window would bring it back to its normal size.
void TopLevelWindow::unminimize() {
  if (::IsIconic(window_))
    ::ShowWindow(window_, SW_RESTORE);
}

// A minimised window still counts as visible, so this does not restore it; unminimize does.
void TopLevelWindow::show() {
  if (!::IsWindowVisible(window_))
    ::ShowWindow(window_, SW_SHOW);
}

void TopLevelWindow::focus() {
  // Windows lets a process take the foreground only in some states (a later launch allows
  // us; a click does); otherwise the taskbar button flashes, which is the system's answer.
  ::SetForegroundWindow(window_);
}

// Posted, not sent: this returns before `close_requested` is asked.
void TopLevelWindow::request_close() {
  ::PostMessageW(window_, WM_CLOSE, 0, 0);
}

// `destroyed` and `released` both run inside DestroyWindow, and `released` may delete this object,
// so no member may be touched after it.
void TopLevelWindow::destroy() {
  if (window_ != nullptr)
    ::DestroyWindow(window_);
}

// GetForegroundWindow can return null, which would otherwise match a window_ that is gone.
bool TopLevelWindow::is_active() const {
  return window_ != nullptr && ::GetForegroundWindow() == window_;
}

// An empty text ends this mode, as WM_PAINT then gets the default handling.
void TopLevelWindow::show_text(const std::string& text) {
  text_ = wide_from_utf8(text);
  ::InvalidateRect(window_, nullptr, TRUE);
}

// BeginPaint marks the area as painted; without it Windows would keep sending WM_PAINT.
void TopLevelWindow::paint_text() {
  PAINTSTRUCT paint{};
  const HDC context = ::BeginPaint(window_, &paint);
  RECT area = client_rect();
  ::FillRect(context, &area, reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1));
  const unsigned dpi = ::GetDpiForWindow(window_);
  // Made on first use for the current DPI and kept until WM_DPICHANGED. If it can't be made, the
  // context's own font serves.
  if (text_font_ == nullptr) {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (::SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, dpi))
      text_font_ = ::CreateFontIndirectW(&metrics.lfMessageFont);
  }
  const HGDIOBJ previous = text_font_ != nullptr ? ::SelectObject(context, text_font_) : nullptr;
  const int margin = to_physical(kTextMargin, dpi);
  RECT box{area.left + margin, area.top, area.right - margin, area.bottom};
  // DT_CALCRECT draws nothing but overwrites its rectangle with the text's extent, hence the copy.
  RECT measured = box;
  const UINT format = DT_CENTER | DT_WORDBREAK | DT_NOPREFIX;
  ::DrawTextW(context, text_.c_str(), static_cast<int>(text_.size()), &measured,
              format | DT_CALCRECT);
  const int height = measured.bottom - measured.top;
  // Centres the block: in an area 600 high, text 80 high starts at 260. Text taller than the area
  // starts at the top instead of above it.
  box.top = area.top + std::max(0, (static_cast<int>(area.bottom - area.top) - height) / 2);
  ::SetBkMode(context, TRANSPARENT);
  ::SetTextColor(context, ::GetSysColor(COLOR_WINDOWTEXT));
  ::DrawTextW(context, text_.c_str(), static_cast<int>(text_.size()), &box, format);
  if (previous != nullptr)
    ::SelectObject(context, previous);
  ::EndPaint(window_, &paint);
}

LRESULT CALLBACK TopLevelWindow::window_procedure(HWND window, UINT message, WPARAM wparam,
                                                  LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    auto* self = static_cast<TopLevelWindow*>(create->lpCreateParams);
    // Set here because CreateWindowExW has not returned yet, while handle_message already works
    // with window_.
    self->window_ = window;
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<TopLevelWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  // WM_GETMINMAXINFO reaches a top-level window before WM_NCCREATE, and messages may also follow
  // once the link is cut.
  if (self == nullptr)
    return ::DefWindowProcW(window, message, wparam, lparam);
  return self->handle_message(message, wparam, lparam);
}

LRESULT TopLevelWindow::handle_message(UINT message, WPARAM wparam, LPARAM lparam) {
  // A copy, because WM_NCDESTROY clears window_ and may end this object's life before the last use
  // of the handle.
  const HWND window = window_;
  switch (message) {
    case WM_CLOSE:
      // The page may hold unsaved work: it is asked first, and the window is closed again
      // once it agrees.
      if (events_.close_requested && !events_.close_requested())
        return 0;
      ::DestroyWindow(window);
      // The object may have been deleted by `released` at this point, so only a constant is
      // returned.
      return 0;
    case WM_ACTIVATE: {
      // The default handling gives the window the keyboard focus, so `keyboard_focus` can run
      // before `activated`.
      const LRESULT result = ::DefWindowProcW(window, message, wparam, lparam);
      if (LOWORD(wparam) != WA_INACTIVE) {
        if (events_.activated)
          events_.activated();
      } else if (events_.deactivated) {
        events_.deactivated();
      }
      return result;
    }
    case WM_SETFOCUS:
      if (events_.keyboard_focus)
        events_.keyboard_focus();
      return 0;
    case WM_SIZE:
      // Recorded before the callback, so that facts() called from `resized` already has the new
      // normal size.
      if (wparam == SIZE_RESTORED)
        remember_restored();
      if (events_.resized)
        events_.resized(client_rect(), wparam != SIZE_MINIMIZED);
      return 0;
    case WM_MOVE:
      remember_restored();
      if (events_.moved)
        events_.moved();
      return 0;
    case WM_DPICHANGED: {
      // The system's suggestion keeps the window's logical size on the new monitor.
      const auto* suggested = reinterpret_cast<const RECT*>(lparam);
      ::SetWindowPos(window, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      // The font was made for the old DPI; the next paint_text makes a new one.
      if (text_font_ != nullptr) {
        ::DeleteObject(text_font_);
        text_font_ = nullptr;
      }
      return 0;
    }
    // The limit applies to the outer size in physical pixels, so it is worked out anew from the
    // logical minimum at the window's current DPI.
    case WM_GETMINMAXINFO: {
      auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
      const unsigned dpi = ::GetDpiForWindow(window);
      const LogicalSize least = min_track_size(min_inner_, dpi != 0 ? dpi : kDefaultDpi,
                                               insets(dpi != 0 ? dpi : kDefaultDpi));
      limits->ptMinTrackSize = POINT{least.width, least.height};
      return 0;
    }
    case WM_SYSCOMMAND:
      // Windows uses the low four bits of the command itself: 0x1F12 still means 0x1F10. Other
      // commands must reach DefWindowProcW, or moving, sizing and closing from the menu would stop
      // working.
      if ((wparam & 0xFFF0) == kWhatsNewCommand) {
        if (events_.whats_new)
          events_.whats_new();
        return 0;
      }
      break;
    case WM_QUERYENDSESSION:
      return TRUE;  // nothing here holds a session back; pages are not asked
    case WM_ENDSESSION:
      // FALSE means that the session's end was called off.
      if (wparam != FALSE && events_.session_ending) {
        // Ending the session destroys this window too: the function runs from a copy.
        auto ending = events_.session_ending;
        ending();
      }
      return 0;
    case WM_PAINT:
      if (!text_.empty()) {
        paint_text();
        return 0;
      }
      break;
    case WM_DESTROY:
      if (events_.destroyed)
        events_.destroyed();
      return 0;
    case WM_NCDESTROY: {
      ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      window_ = nullptr;
      // The owner may delete this object inside the call: keep the function on the stack.
      auto released = std::move(events_.released);
      // Emptied before the call, because afterwards this object may no longer exist; the lines
      // below use only locals and parameters.
      events_ = {};
      if (released)
        released();
      return ::DefWindowProcW(window, message, wparam, lparam);
    }
    default:
      break;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace vantor::windows_edition
