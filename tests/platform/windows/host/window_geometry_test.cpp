// Sizes and places of windows at the monitor's DPI, and what is saved when they close.
#include "platform/windows/webview/window_geometry.hpp"

#include <gtest/gtest.h>

namespace vantor::windows_edition {
namespace {

// The factor is dpi / 96, and halves round away from zero: -30 at 120 DPI is -37.5 and becomes
// -38. 1441 at 168 DPI is 2521.75, so truncating would fail there.
TEST(WindowGeometry, LogicalAndPhysicalPixelsAtCommonScales) {
  struct Case {
    unsigned dpi;
    int logical;
    int physical;
  };
  const Case cases[] = {
      {96, 1440, 1440},  {120, 1440, 1800}, {144, 900, 1350},
      {192, 600, 1200},  {144, 1, 2},  // 1.5 rounds to the nearest pixel
      {120, -30, -38},                 // left of the primary monitor
      {168, 1441, 2522},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_physical(c.logical, c.dpi), c.physical) << c.dpi << " " << c.logical;
  }
  // The way back rounds too: 4 / 1.5 is 2.67 and gives 3, -37 / 1.25 is -29.6 and gives -30. As
  // -30 goes to -38 above, a trip through logical pixels need not return the same physical pixel.
  const Case back[] = {{96, 1440, 1440}, {120, 1440, 1800}, {144, 900, 1350},
                       {192, 600, 1200}, {144, 3, 4},       {120, -30, -37}};
  for (const auto& c : back)
    EXPECT_EQ(to_logical(c.physical, c.dpi), c.logical) << c.dpi << " " << c.physical;
  EXPECT_DOUBLE_EQ(scale_factor(144), 1.5);
  EXPECT_DOUBLE_EQ(scale_factor(96), 1.0);
}

// Sizes and position are logical pixels; the caller picks the DPI.
WindowSettings settings_with(std::optional<Point> position = std::nullopt) {
  WindowSettings settings;
  settings.label = "main";
  settings.inner_size = {1440, 900};
  settings.min_inner_size = {900, 600};
  settings.position = position;
  return settings;
}

// One SavedGeometry is changed step by step, so each later block relies on fields left by the
// earlier ones; its maximized flag stays true to the end.
TEST(WindowGeometry, InitialBoundsFollowTheSettingsUnlessGeometryWasSaved) {
  // The settings alone, scaled.
  InitialBounds bounds = initial_bounds(settings_with(Point{100, 50}), std::nullopt, 144);
  // At 144 DPI the factor is 1.5, for the position as well as the size: 100, 50 becomes 150, 75.
  EXPECT_EQ(bounds.client.width, 2160);
  EXPECT_EQ(bounds.client.height, 1350);
  ASSERT_TRUE(bounds.position);
  EXPECT_EQ(bounds.position->x, 150);
  EXPECT_EQ(bounds.position->y, 75);
  EXPECT_FALSE(bounds.maximized);

  // No position given: the system's default place.
  EXPECT_FALSE(initial_bounds(settings_with(), std::nullopt, 96).position);

  // Saved geometry wins, maximised state included.
  SavedGeometry saved;
  saved.width = 1000;
  saved.height = 700;
  saved.x = 40;
  saved.y = 30;
  saved.maximized = true;
  bounds = initial_bounds(settings_with(Point{100, 50}), saved, 120);
  // The factor is 1.25, and y is 37.5, rounded to 38. The settings' 100, 50 would give 125, 63, so
  // the result shows which source was used.
  EXPECT_EQ(bounds.client.width, 1250);
  EXPECT_EQ(bounds.client.height, 875);
  ASSERT_TRUE(bounds.position);
  EXPECT_EQ(bounds.position->x, 50);
  EXPECT_EQ(bounds.position->y, 38);
  EXPECT_TRUE(bounds.maximized);

  // Saved without a position (the Linux edition on Wayland saves none): the size only.
  saved.x.reset();
  saved.y.reset();
  // The settings still offer 100, 50, but saved geometry without a position does not fall back to
  // it.
  EXPECT_FALSE(initial_bounds(settings_with(Point{100, 50}), saved, 96).position);

  // Never below the minimum, whatever the file says; an empty size counts as none saved.
  saved.width = 300;
  saved.height = 200;
  bounds = initial_bounds(settings_with(), saved, 96);
  EXPECT_EQ(bounds.client.width, 900);
  EXPECT_EQ(bounds.client.height, 600);
  // A zero width is enough, as the height is still 200. The whole record is then ignored: the
  // width comes from the settings, and maximized is false although the saved flag is set.
  saved.width = 0;
  bounds = initial_bounds(settings_with(), saved, 96);
  EXPECT_EQ(bounds.client.width, 1440);
  EXPECT_FALSE(bounds.maximized);
}

// Only the client minimum is scaled; the frame is already in physical pixels. The width adds 8 +
// 8, the height 31 + 8.
TEST(WindowGeometry, MinimumTrackSizeIsTheMinimumClientAreaPlusTheFrame) {
  const FrameInsets frame{8, 31, 8, 8};
  const LogicalSize least = min_track_size({900, 600}, 144, frame);
  EXPECT_EQ(least.width, 1350 + 16);
  EXPECT_EQ(least.height, 900 + 39);
}

// The monitor starts at x 1920, so code that takes its left edge as 0 fails. The client area is
// the outer size less 16 and 39 pixels of frame.
WindowFacts facts_on_monitor() {
  WindowFacts facts;
  facts.monitor = Rect{1920, 0, 2560, 1440};
  facts.dpi = 144;
  facts.outer = Rect{2000, 100, 1200, 800};
  facts.client = {1184, 761};
  return facts;
}

// Covering means that every edge lies on or beyond the monitor's, which spans x 1920 to 4480. A
// window from 1910 to 4490 counts; one from 0 to 2560 has the right size but does not. The
// maximised case covers it too, so there the caption alone decides.
TEST(WindowGeometry, FullScreenIsACaptionlessWindowCoveringItsMonitor) {
  struct Case {
    const char* name;
    Rect outer;
    bool has_caption;
    bool minimized;
    bool fullscreen;
  };
  const Case cases[] = {
      {"covers, no caption", {1920, 0, 2560, 1440}, false, false, true},
      {"covers and more", {1910, -10, 2580, 1460}, false, false, true},
      {"covers with a caption (maximised)", {1912, -8, 2576, 1456}, true, false, false},
      {"a pixel short", {1920, 0, 2560, 1439}, false, false, false},
      {"another monitor's place", {0, 0, 2560, 1440}, false, false, false},
      {"minimised", {1920, 0, 2560, 1440}, false, true, false},
  };
  for (const auto& c : cases) {
    WindowFacts facts = facts_on_monitor();
    facts.outer = c.outer;
    facts.has_caption = c.has_caption;
    facts.minimized = c.minimized;
    EXPECT_EQ(is_fullscreen(facts), c.fullscreen) << c.name;
  }
  // With no monitor known there is nothing to compare with, so the answer is false even without a
  // caption.
  WindowFacts unknown = facts_on_monitor();
  unknown.monitor.reset();
  unknown.has_caption = false;
  EXPECT_FALSE(is_fullscreen(unknown));
}

TEST(WindowGeometry, PlacementIsInPhysicalPixelsWithTheScaleAndMonitor) {
  WindowFacts facts = facts_on_monitor();
  facts.maximized = true;
  const WindowPlacement placement = placement_of(facts);
  EXPECT_TRUE(placement.maximized);
  EXPECT_FALSE(placement.fullscreen);
  // ASSERT leaves the test when a value is empty, before the lines below dereference it.
  ASSERT_TRUE(placement.outer_position && placement.inner_size && placement.scale_factor &&
              placement.monitor);
  EXPECT_EQ(placement.outer_position->x, 2000);
  EXPECT_EQ(placement.outer_position->y, 100);
  EXPECT_EQ(placement.inner_size->width, 1184);
  EXPECT_EQ(placement.inner_size->height, 761);
  EXPECT_DOUBLE_EQ(*placement.scale_factor, 1.5);
  EXPECT_EQ(placement.monitor->x, 1920);
  EXPECT_EQ(placement.monitor->width, 2560);
}

TEST(WindowGeometry, AMinimisedWindowIsPlacedWhereItComesBackTo) {
  WindowFacts facts = facts_on_monitor();
  facts.minimized = true;
  // Windows parks a minimised window far off screen, so its current rectangle says nothing useful
  // and the restored fields must be used instead.
  facts.outer = Rect{-32000, -32000, 160, 28};
  facts.client = {0, 0};
  facts.restored_position = Point{2100, 200};
  facts.restored_client = LogicalSize{1000, 700};
  const WindowPlacement placement = placement_of(facts);
  EXPECT_EQ(placement.outer_position->x, 2100);
  EXPECT_EQ(placement.inner_size->width, 1000);
}

TEST(WindowGeometry, TheSavedGeometryIsTheRestoredOneInLogicalPixels) {
  // A maximised window saves the size and place it returns to, not the maximised ones.
  WindowFacts facts = facts_on_monitor();
  facts.maximized = true;
  facts.outer = Rect{1912, -8, 2576, 1456};
  facts.client = {2560, 1409};
  facts.restored_position = Point{2070, 150};
  facts.restored_client = LogicalSize{1500, 1050};
  facts.restored_dpi = 144;
  SavedGeometry saved = geometry_to_save(facts, std::nullopt);
  // The restored values are divided by 1.5: 1500 x 1050 gives 1000 x 700, and 2070, 150 gives
  // 1380, 100.
  EXPECT_EQ(saved.width, 1000);
  EXPECT_EQ(saved.height, 700);
  // An empty optional never equals a number, so these two lines also check that a position was
  // saved.
  EXPECT_EQ(saved.x, 1380);
  EXPECT_EQ(saved.y, 100);
  EXPECT_TRUE(saved.maximized);
  EXPECT_FALSE(saved.fullscreen);
  EXPECT_TRUE(saved.decorations);

  // Nothing restored known (the window never was): what was saved before stays.
  facts.restored_position.reset();
  facts.restored_client.reset();
  SavedGeometry previous;
  previous.width = 1200;
  previous.height = 800;
  previous.x = 10;
  previous.y = 20;
  saved = geometry_to_save(facts, previous);
  // The earlier values are logical already and come back unscaled.
  EXPECT_EQ(saved.width, 1200);
  EXPECT_EQ(saved.height, 800);
  EXPECT_EQ(saved.x, 10);
  EXPECT_EQ(saved.y, 20);
  EXPECT_TRUE(saved.maximized);

  // And with nothing before either: the size now, no position.
  saved = geometry_to_save(facts, std::nullopt);
  // The current client width is used here, though maximised: 2560 / 1.5 is 1706.67, rounded to
  // 1707.
  EXPECT_EQ(saved.width, 1707);
  EXPECT_FALSE(saved.x);
}

}  // namespace
}  // namespace vantor::windows_edition
