/*
 * Converts window geometry between the logical pixels of settings and saved state and the physical
 * pixels Windows reports, without touching a window. On the way in, initial_bounds merges settings
 * with saved geometry and scales the result up; on the way out, geometry_to_save scales the
 * restored geometry back down. Both directions round the same way, so a size survives the round
 * trip at scales of 100% and above.
 */
#include "platform/windows/webview/window_geometry.hpp"

#include <algorithm>
#include <cstdint>

namespace vantor::windows_edition {

int to_physical(int logical, unsigned dpi) {
  // Rounded to the nearest pixel, as MulDiv does.
  const std::int64_t scaled = static_cast<std::int64_t>(logical) * dpi;
  const std::int64_t half = kDefaultDpi / 2;
  // Halves round away from zero on both sides, since integer division alone truncates: at 144 dpi,
  // 3 becomes 5 and -3 becomes -5.
  return static_cast<int>(scaled >= 0 ? (scaled + half) / kDefaultDpi
                                      : -((-scaled + half) / kDefaultDpi));
}

int to_logical(int physical, unsigned dpi) {
  // Guards the division below; scale_factor treats 0 the same way, as unscaled.
  if (dpi == 0)
    return physical;
  const std::int64_t scaled = static_cast<std::int64_t>(physical) * kDefaultDpi;
  const std::int64_t half = dpi / 2;
  return static_cast<int>(scaled >= 0 ? (scaled + half) / dpi : -((-scaled + half) / dpi));
}

double scale_factor(unsigned dpi) {
  return dpi == 0 ? 1.0 : static_cast<double>(dpi) / kDefaultDpi;
}

InitialBounds initial_bounds(const WindowSettings& settings,
                             const std::optional<SavedGeometry>& saved, unsigned dpi) {
  InitialBounds bounds;
  LogicalSize client = settings.inner_size;
  std::optional<Point> position = settings.position;
  // A record without a positive size is ignored whole, its position and maximised state included.
  if (saved && saved->width > 0 && saved->height > 0) {
    // A saved size with only one coordinate drops the settings' position too, leaving the place to
    // the system.
    client = LogicalSize{saved->width, saved->height};
    position =
        saved->x && saved->y ? std::optional<Point>(Point{*saved->x, *saved->y}) : std::nullopt;
    bounds.maximized = saved->maximized;
  }
  // Never smaller than the minimum the user could drag it to.
  client.width = std::max(client.width, settings.min_inner_size.width);
  client.height = std::max(client.height, settings.min_inner_size.height);
  // Scaling comes after the clamp because the minimum is logical as well.
  bounds.client = LogicalSize{to_physical(client.width, dpi), to_physical(client.height, dpi)};
  if (position)
    bounds.position = Point{to_physical(position->x, dpi), to_physical(position->y, dpi)};
  return bounds;
}

LogicalSize outer_size(LogicalSize client, const FrameInsets& insets) {
  return LogicalSize{client.width + insets.left + insets.right,
                     client.height + insets.top + insets.bottom};
}

LogicalSize min_track_size(LogicalSize min_inner_logical, unsigned dpi, const FrameInsets& insets) {
  // Insets are already physical, so they are added unscaled: a minimum of 400 at 144 dpi with 8 on
  // each side gives 616.
  return outer_size(LogicalSize{to_physical(min_inner_logical.width, dpi),
                                to_physical(min_inner_logical.height, dpi)},
                    insets);
}

bool is_fullscreen(const WindowFacts& facts) {
  if (facts.has_caption || !facts.monitor || facts.minimized)
    return false;
  const Rect& screen = *facts.monitor;
  // Edges are compared, not sizes, so a window reaching past the monitor still counts, as does a
  // monitor with a negative origin.
  return facts.outer.x <= screen.x && facts.outer.y <= screen.y &&
         facts.outer.x + facts.outer.width >= screen.x + screen.width &&
         facts.outer.y + facts.outer.height >= screen.y + screen.height;
}

WindowPlacement placement_of(const WindowFacts& facts) {
  WindowPlacement placement;
  placement.maximized = facts.maximized;
  placement.fullscreen = is_fullscreen(facts);
  placement.scale_factor = scale_factor(facts.dpi);
  // A minimised window sits far off screen at a token size: the place it comes back to is
  // the one that counts.
  if (facts.minimized && facts.restored_position && facts.restored_client) {
    placement.outer_position = facts.restored_position;
    placement.inner_size = facts.restored_client;
  } else {
    placement.outer_position = Point{facts.outer.x, facts.outer.y};
    placement.inner_size = facts.client;
  }
  placement.monitor = facts.monitor;
  return placement;
}

SavedGeometry geometry_to_save(const WindowFacts& facts,
                               const std::optional<SavedGeometry>& previous) {
  SavedGeometry geometry;
  geometry.maximized = facts.maximized;
  geometry.fullscreen = is_fullscreen(facts);
  geometry.visible = facts.visible;
  geometry.decorations = facts.has_caption;
  // The DPI must match the restored geometry, not the current monitor: 1200 restored at 144 dpi is
  // saved as 800.
  const unsigned dpi = facts.restored_dpi;
  if (facts.restored_client) {
    geometry.width = to_logical(facts.restored_client->width, dpi);
    geometry.height = to_logical(facts.restored_client->height, dpi);
  } else if (previous) {
    // Already logical, so copied unconverted.
    geometry.width = previous->width;
    geometry.height = previous->height;
  } else {
    geometry.width = to_logical(facts.client.width, facts.dpi);
    geometry.height = to_logical(facts.client.height, facts.dpi);
  }
  // Position falls back independently of size, and with no source it stays unset.
  if (facts.restored_position) {
    geometry.x = to_logical(facts.restored_position->x, dpi);
    geometry.y = to_logical(facts.restored_position->y, dpi);
  } else if (previous) {
    geometry.x = previous->x;
    geometry.y = previous->y;
  }
  return geometry;
}

}  // namespace vantor::windows_edition
