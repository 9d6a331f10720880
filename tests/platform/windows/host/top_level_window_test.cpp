// A window of the program without its web view: what the system's messages do to it.
#include "platform/windows/webview/top_level_window.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/windows/system/wide_text.hpp"

namespace vantor::windows_edition {
namespace {

// Creates real top-level windows, sends them the messages the system would send and checks the
// geometry and the callbacks that follow. Most tests build a window from the same settings, wire
// its events to counters on their own stack and compare those counters around a message.
// SendMessageW to a window of the calling thread returns only after the message is handled, so the
// next line can check the result without a message loop. Sizes in settings and saved geometry are
// logical and pass through to_physical before they are compared with what the system reports.
WindowSettings test_settings() {
  WindowSettings settings;
  settings.label = "main";
  settings.title = "반토르 오피스";
  settings.inner_size = {1000, 700};
  settings.min_inner_size = {900, 600};
  settings.position = Point{40, 30};
  return settings;
}

// Counts the callbacks of one window. allow_close is the only input: it is the answer given to a
// close request, so a fresh Seen refuses.
struct Seen {
  int close_requests = 0;
  bool allow_close = false;
  int activated = 0;
  int whats_new = 0;
  int session_ending = 0;
  int destroyed = 0;
  int released = 0;
};

// The callbacks hold seen by reference. Declare it before the window, so that it is destroyed
// after it and a callback made during the window's destruction still finds it.
TopLevelWindow::Events events_for(Seen& seen) {
  return TopLevelWindow::Events{
      .close_requested =
          [&seen] {
            ++seen.close_requests;
            return seen.allow_close;
          },
      .activated = [&seen] { ++seen.activated; },
      .whats_new = [&seen] { ++seen.whats_new; },
      .session_ending = [&seen] { ++seen.session_ending; },
      .destroyed = [&seen] { ++seen.destroyed; },
      .released = [&seen] { ++seen.released; },
  };
}

// Returns the numbers the system reports, unscaled, so callers compare them with to_physical
// values rather than with the settings.
LogicalSize client_size(HWND window) {
  RECT client{};
  ::GetClientRect(window, &client);
  return {client.right - client.left, client.bottom - client.top};
}

TEST(TopLevelWindow, IsBuiltAtTheSettingsClientSizeAndPlaceForItsDpi) {
  Seen seen;
  auto made = TopLevelWindow::create(test_settings(), std::nullopt, events_for(seen));
  ASSERT_TRUE(made) << made.error().message;
  // The first star takes the owning pointer out of the result, the second reaches the window. A
  // failed result holds no pointer, hence the assertion first.
  auto& window = **made;
  const unsigned dpi = ::GetDpiForWindow(window.handle());
  const LogicalSize client = client_size(window.handle());
  EXPECT_EQ(client.width, to_physical(1000, dpi));
  EXPECT_EQ(client.height, to_physical(700, dpi));
  RECT outer{};
  ::GetWindowRect(window.handle(), &outer);
  EXPECT_EQ(outer.left, to_physical(40, dpi));
  EXPECT_EQ(outer.top, to_physical(30, dpi));
  // Built hidden: the host shows it once its web view is there.
  EXPECT_FALSE(::IsWindowVisible(window.handle()));
  EXPECT_EQ(utf8_from_wide([&] {
              wchar_t title[64] = {};
              ::GetWindowTextW(window.handle(), title, 64);
              return std::wstring(title);
            }()),
            "반토르 오피스");
}

TEST(TopLevelWindow, AWindowLargerThanTheScreenIsFittedToItsWorkArea) {
  MONITORINFO monitor{};
  // GetMonitorInfoW fails unless the size is set beforehand.
  monitor.cbSize = sizeof monitor;
  ASSERT_TRUE(::GetMonitorInfoW(::MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor));
  // A taskbar at the left or top moves the work area's origin away from zero, so the room is a
  // difference and not simply the right edge.
  const int room_x = monitor.rcWork.right - monitor.rcWork.left;
  const int room_y = monitor.rcWork.bottom - monitor.rcWork.top;
  WindowSettings settings = test_settings();
  settings.position.reset();
  settings.inner_size = {room_x * 2, room_y * 2};
  settings.min_inner_size = {300, 200};
  Seen seen;
  auto made = TopLevelWindow::create(settings, std::nullopt, events_for(seen));
  ASSERT_TRUE(made) << made.error().message;
  RECT outer{};
  ::GetWindowRect((*made)->handle(), &outer);
  // The fitted size is that of the whole frame. With a work area of 1920 by 1040 the settings ask
  // for a client area of 3840 by 2080, and the outer rectangle must end up at 1920 by 1040.
  EXPECT_EQ(outer.right - outer.left, room_x);
  EXPECT_EQ(outer.bottom - outer.top, room_y);
}

TEST(TopLevelWindow, SavedGeometryWinsAndAMaximisedOneComesBackMaximised) {
  SavedGeometry saved;
  saved.width = 1100;
  saved.height = 750;
  saved.x = 60;
  saved.y = 70;
  saved.maximized = true;
  auto made = TopLevelWindow::create(test_settings(), saved, {});
  ASSERT_TRUE(made);
  auto& window = **made;
  const unsigned dpi = ::GetDpiForWindow(window.handle());
  // Checked before the first show, while the window still has its restored size; once it is
  // maximised the client area follows the screen instead.
  EXPECT_EQ(client_size(window.handle()).width, to_physical(1100, dpi));
  window.show_first();
  EXPECT_TRUE(::IsZoomed(window.handle()));
  // Its restored geometry is still the saved one, which is what it saves again.
  const SavedGeometry again = geometry_to_save(window.facts(), std::nullopt);
  EXPECT_TRUE(again.maximized);
  // The saved numbers come back unscaled at any DPI, so saving and restoring over and over does
  // not make the window grow or shrink.
  EXPECT_EQ(again.width, 1100);
  EXPECT_EQ(again.height, 750);
  EXPECT_EQ(again.x, 60);
  EXPECT_EQ(again.y, 70);
}

TEST(TopLevelWindow, APlaceOnNoMonitorGivesWayToTheDefaultPlace) {
  SavedGeometry saved;
  saved.width = 1000;
  saved.height = 700;
  saved.x = -20000;  // a monitor that was unplugged since
  saved.y = 300;
  auto made = TopLevelWindow::create(test_settings(), saved, {});
  ASSERT_TRUE(made);
  RECT outer{};
  ::GetWindowRect((*made)->handle(), &outer);
  // MONITOR_DEFAULTTONULL gives null for a rectangle that touches no monitor, where the other
  // flags would name one anyway.
  EXPECT_NE(::MonitorFromRect(&outer, MONITOR_DEFAULTTONULL), nullptr);
  EXPECT_GT(outer.left, -20000);
}

TEST(TopLevelWindow, CannotBeDraggedSmallerThanTheMinimumClientArea) {
  auto made = TopLevelWindow::create(test_settings(), std::nullopt, {});
  ASSERT_TRUE(made);
  const HWND handle = (*made)->handle();
  MINMAXINFO limits{};
  ::SendMessageW(handle, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  const unsigned dpi = ::GetDpiForWindow(handle);
  // The minimum is a client size, but ptMinTrackSize counts the frame too. The rectangle is
  // therefore grown with the window's own styles and DPI; its left and top turn negative, so the
  // sizes must be differences.
  RECT frame{0, 0, to_physical(900, dpi), to_physical(600, dpi)};
  ::AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(::GetWindowLongPtrW(handle, GWL_STYLE)),
                             FALSE, static_cast<DWORD>(::GetWindowLongPtrW(handle, GWL_EXSTYLE)),
                             dpi);
  EXPECT_EQ(limits.ptMinTrackSize.x, frame.right - frame.left);
  EXPECT_EQ(limits.ptMinTrackSize.y, frame.bottom - frame.top);
}

TEST(TopLevelWindow, ACloseRequestIsAskedAndOnlyAnAgreedOneCloses) {
  Seen seen;
  auto made = TopLevelWindow::create(test_settings(), std::nullopt, events_for(seen));
  ASSERT_TRUE(made);
  auto& window = **made;
  const HWND handle = window.handle();
  ::SendMessageW(handle, WM_CLOSE, 0, 0);
  EXPECT_EQ(seen.close_requests, 1);
  EXPECT_TRUE(::IsWindow(handle));
  EXPECT_EQ(seen.destroyed, 0);

  seen.allow_close = true;
  ::SendMessageW(handle, WM_CLOSE, 0, 0);
  // A refusal is not remembered: the second request asks again, which brings the count to two.
  EXPECT_EQ(seen.close_requests, 2);
  EXPECT_FALSE(::IsWindow(handle));
  EXPECT_EQ(seen.destroyed, 1);
  EXPECT_EQ(seen.released, 1);
  // Only the system window is gone. The object still belongs to made, so it can be asked.
  EXPECT_FALSE(window.alive());
}

TEST(TopLevelWindow, DestroyAsksNothing) {
  Seen seen;
  auto made = TopLevelWindow::create(test_settings(), std::nullopt, events_for(seen));
  ASSERT_TRUE(made);
  (*made)->destroy();
  EXPECT_EQ(seen.close_requests, 0);
  EXPECT_EQ(seen.destroyed, 1);
  EXPECT_EQ(seen.released, 1);
}

TEST(TopLevelWindow, TheOwnerMayDeleteTheWindowWhenItIsReleased) {
  std::unique_ptr<TopLevelWindow> owned;
  bool released = false;
  auto made = TopLevelWindow::create(test_settings(), std::nullopt, {});
  ASSERT_TRUE(made);
  owned = std::move(*made);
  // Set after the move, because the callback resets owned, which must hold the window by then. The
  // flag is written before the reset, as the reset may destroy this callback and its captures. The
  // window must not touch its own members once released has been called.
  owned->set_events(TopLevelWindow::Events{.released = [&] {
    released = true;
    owned.reset();
  }});
  owned->destroy();
  EXPECT_TRUE(released);
  EXPECT_EQ(owned, nullptr);
}

TEST(TopLevelWindow, TheSystemMenuOffersWhatIsNew) {
  Seen seen;
  auto made = TopLevelWindow::create(test_settings(), std::nullopt, events_for(seen));
  ASSERT_TRUE(made);
  const HWND handle = (*made)->handle();
  // FALSE fetches the window's own copy of the menu; TRUE would reset it and drop the added entry.
  HMENU menu = ::GetSystemMenu(handle, FALSE);
  ASSERT_NE(menu, nullptr);
  wchar_t text[64] = {};
  ASSERT_GT(::GetMenuStringW(menu, kWhatsNewCommand, text, 64, MF_BYCOMMAND), 0);
  EXPECT_EQ(std::wstring(text), L"새 기능 보기");
  ::SendMessageW(handle, WM_SYSCOMMAND, kWhatsNewCommand, 0);
  EXPECT_EQ(seen.whats_new, 1);
}

TEST(TopLevelWindow, TheEndOfTheSessionIsLetThroughAndReported) {
  Seen seen;
  auto made = TopLevelWindow::create(test_settings(), std::nullopt, events_for(seen));
  ASSERT_TRUE(made);
  const HWND handle = (*made)->handle();
  // TRUE only agrees that the session may end. The report waits for WM_ENDSESSION with a true
  // wParam.
  EXPECT_EQ(::SendMessageW(handle, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  EXPECT_EQ(seen.session_ending, 0);
  // A shutdown that another program cancelled ends nothing.
  ::SendMessageW(handle, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
  EXPECT_EQ(seen.session_ending, 0);
  ::SendMessageW(handle, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  EXPECT_EQ(seen.session_ending, 1);
  // No close question on the way.
  EXPECT_EQ(seen.close_requests, 0);
}

TEST(TopLevelWindow, ADpiChangeTakesTheSystemsSuggestedRectangle) {
  auto made = TopLevelWindow::create(test_settings(), std::nullopt, {});
  ASSERT_TRUE(made);
  const HWND handle = (*made)->handle();
  // The rectangle is the outer frame, already in pixels for the new DPI, so it has to be applied
  // as it stands and not scaled by 144/96 again.
  RECT suggested{100, 80, 100 + 1100, 80 + 750};
  ::SendMessageW(handle, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
  RECT outer{};
  ::GetWindowRect(handle, &outer);
  EXPECT_EQ(outer.left, 100);
  EXPECT_EQ(outer.top, 80);
  EXPECT_EQ(outer.right - outer.left, 1100);
  EXPECT_EQ(outer.bottom - outer.top, 750);
}

TEST(TopLevelWindow, ResizesReachTheWebViewsBounds) {
  RECT last{};
  bool visible = true;
  auto made =
      TopLevelWindow::create(test_settings(), std::nullopt,
                             TopLevelWindow::Events{.resized = [&](RECT client, bool shown) {
                               last = client;
                               visible = shown;
                             }});
  ASSERT_TRUE(made);
  const HWND handle = (*made)->handle();
  (*made)->show_first();
  ::SetWindowPos(handle, nullptr, 0, 0, 1300, 900, SWP_NOMOVE | SWP_NOZORDER);
  // The 1300 by 900 above is the outer size, so the expected client area is read back from the
  // window.
  const LogicalSize client = client_size(handle);
  EXPECT_EQ(last.right - last.left, client.width);
  EXPECT_EQ(last.bottom - last.top, client.height);
  EXPECT_TRUE(visible);
  ::ShowWindow(handle, SW_MINIMIZE);
  // Minimising arrives through the same callback with shown false, so a listener needs no second
  // event for visibility.
  EXPECT_FALSE(visible);
}

}  // namespace
}  // namespace vantor::windows_edition
