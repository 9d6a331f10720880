#pragma once

#include <optional>

#include "core/ports/web_view_host.hpp"
#include "core/shell/window_state.hpp"

namespace vantor::windows_edition {

// The arithmetic of window sizes and positions, kept apart from the windows themselves so
// it can be checked without a display. Windows speaks physical pixels; the shell's window
// settings and the saved geometry speak logical ones (96 dots per inch), the same numbers
// the Linux edition keeps in the same file.
//
// Threads: any; pure functions.

inline constexpr unsigned kDefaultDpi = 96;

int to_physical(int logical, unsigned dpi);
int to_logical(int physical, unsigned dpi);
double scale_factor(unsigned dpi);

// What a window's frame adds around its client area, in physical pixels at one DPI.
struct FrameInsets {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// Where a new window goes and how large its client area is, in physical pixels at `dpi`.
// No position: the system's default place.
struct InitialBounds {
  std::optional<Point> position;
  LogicalSize client;  // physical pixels despite the type's name
  bool maximized = false;
};

// The settings' size and position, unless geometry saved for the label wins (it does, as
// on Linux): its size, its position when it has one, and its maximised state.
InitialBounds initial_bounds(const WindowSettings& settings,
                             const std::optional<SavedGeometry>& saved, unsigned dpi);

// The outer size of a window whose client area is `client`.
LogicalSize outer_size(LogicalSize client, const FrameInsets& insets);

// The smallest outer size the user may drag the window to (WM_GETMINMAXINFO).
LogicalSize min_track_size(LogicalSize min_inner_logical, unsigned dpi, const FrameInsets& insets);

// What a window is, as the host reads it from the system, in physical pixels.
struct WindowFacts {
  Rect outer;          // the window rectangle now
  LogicalSize client;  // the client area now (physical)
  unsigned dpi = kDefaultDpi;
  std::optional<Rect> monitor;  // the whole monitor the window is on
  bool maximized = false;
  bool minimized = false;
  bool has_caption = true;
  bool visible = true;
  // The last size and place of the window while it was neither maximised nor minimised:
  // the geometry it returns to.
  std::optional<Point> restored_position;
  std::optional<LogicalSize> restored_client;
  unsigned restored_dpi = kDefaultDpi;
};

// Full screen: a window without a caption that covers its whole monitor.
bool is_fullscreen(const WindowFacts& facts);

// The shell's view of a window's placement.
WindowPlacement placement_of(const WindowFacts& facts);

// What is saved when the window closes: the restored size and position (not the maximised
// or full-screen ones, so the window comes back at the size it returns to), in logical
// pixels of the DPI it had then. With no restored geometry known, `previous` (what was
// saved for the label before) keeps its size and position.
SavedGeometry geometry_to_save(const WindowFacts& facts,
                               const std::optional<SavedGeometry>& previous);

}  // namespace vantor::windows_edition
