/*
 * Checks how the last run version is compared with the running one and stored, and which window
 * the menu action for the news reaches. The first test works on a file in fake folders, the second
 * on the scripts a CoreWorld host received.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/update/whats_new.hpp"
#include "core_world.hpp"

namespace vantor::testing {
namespace {

std::string read(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Any readable version other than the running 0.4.7 is told, older or newer. Unreadable content
// counts as nothing to tell, and the file ends up the same in each case.
TEST(WhatsNew, TheVersionThatRanBeforeIsToldOnceAndTheFileRewritten) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {nullptr, std::nullopt},  // first start
      {"{\"version\":\"0.4.6\"}\n", "0.4.6"},
      {"{\"version\":\"0.4.8\",\"x\":1}", "0.4.8"},  // a downgrade is news too
      {"{\"version\":\"0.4.7\"}\n", std::nullopt},
      {"{\"version\":5}", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [content, told] : cases) {
    FakeFolders folders;
    const auto file = *folders.app_data_folder() / "last-run-version.json";
    // A first start writes no file here, so the one read below must come from record_last_run.
    if (content) {
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << content;
    }
    EXPECT_EQ(record_last_run(folders), told) << (content ? content : "(none)");
    EXPECT_EQ(read(file), "{\"version\":\"0.4.7\"}\n");
  }
}

TEST(WhatsNew, TheMenuActionReachesTheActiveWindowOnly) {
  CoreWorld world;
  show_all_whats_new(world.windows, world.messenger);  // no window: nothing happens
  world.open_window();
  const WindowLabel second = world.open_window();
  world.host.focus(second);
  show_all_whats_new(world.windows, world.messenger);
  EXPECT_EQ(world.host.scripts_of(second).back(),
            push_script("whatsnew", nlohmann::json{{"all", true}}));
  // The first window is labelled "main". It is open but not focused, so it must receive nothing.
  EXPECT_TRUE(world.host.scripts_of("main").empty());
}

}  // namespace
}  // namespace vantor::testing
