/*
 * Saves window geometries by label and loads them back through a fresh store, then checks that
 * unusable file content loads as nothing. Both tests work on the one JSON file in the app data
 * folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/shell/window_state.hpp"
#include "fake_ports.hpp"

namespace vantor::testing {
namespace {

class WindowStateTest : public ::testing::Test {
 protected:
  FakeFolders folders;
  WindowStateStore store{folders};

  std::filesystem::path file() { return *folders.app_data_folder() / ".window-state.json"; }
};

TEST_F(WindowStateTest, KeepsEachLabelsGeometryAcrossStores) {
  SavedGeometry main_geometry{1200, 800, 10, 20, true, true, true, false};
  SavedGeometry other{900, 600, std::nullopt, std::nullopt, false, true, false, true};
  store.save("main", main_geometry);
  store.save("w1", other);

  // A second store has nothing in memory from the saves, so these values must come from the file.
  WindowStateStore again{folders};
  auto main_loaded = again.load("main");
  ASSERT_TRUE(main_loaded);
  EXPECT_EQ(main_loaded->width, 1200);
  EXPECT_EQ(main_loaded->x, 10);
  EXPECT_EQ(main_loaded->y, 20);
  EXPECT_TRUE(main_loaded->maximized);
  auto other_loaded = again.load("w1");
  ASSERT_TRUE(other_loaded);
  EXPECT_EQ(other_loaded->height, 600);
  EXPECT_FALSE(other_loaded->x) << "no position was known, none is invented";
  EXPECT_FALSE(other_loaded->decorations);
  EXPECT_TRUE(other_loaded->fullscreen);
  EXPECT_FALSE(again.load("w2"));
  // A finished save leaves no temporary file beside the real one.
  EXPECT_FALSE(std::filesystem::exists(file().concat(".tmp")));
}

TEST_F(WindowStateTest, BrokenOrImpossibleEntriesCountAsAbsent) {
  std::filesystem::create_directories(*folders.app_data_folder());
  // Each text fails at a different point: parsing, the top-level type, a zero width, a width that
  // is text, and an entry that is no object.
  for (const char* text : {"not json", "[1,2]", R"({"main":{"width":0,"height":5}})",
                           R"({"main":{"width":"wide","height":5}})", R"({"main":7})"}) {
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << text;
    EXPECT_FALSE(store.load("main")) << text;
  }
  // A broken file is replaced by the next save, not kept beside it.
  store.save("main", SavedGeometry{800, 600});
  EXPECT_TRUE(store.load("main"));
}

}  // namespace
}  // namespace vantor::testing
