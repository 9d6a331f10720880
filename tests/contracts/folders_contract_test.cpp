/*
 * Checks where the platform's folder lookup places the program's resources, settings, logs and
 * documents. The first test looks for the program file beside its resources, and the second checks
 * the shape of the other four paths and how they nest. On Windows the results are also compared
 * with the process environment; elsewhere the last test builds a home in a temporary folder,
 * points the environment at it and changes the variables between calls.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/text/path_text.hpp"
#include "fake_ports.hpp"

#include "platform_ports.hpp"

namespace vantor::testing {
namespace {

// A missing path gives an empty string, so the comparison fails with a message instead of
// dereferencing an empty optional.
std::string leaf(const std::optional<std::filesystem::path>& path) {
  return path ? path_text(path->filename()) : std::string();
}

// Called only in the Windows branch below, hence maybe_unused. An unset variable and an empty one
// both give nullopt.
[[maybe_unused]] std::optional<std::filesystem::path> environment_folder(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] == '\0')
    return std::nullopt;
  return path_from_text(value);
}

// The program itself is found beside its resources.
TEST(FoldersContract, TheResourceFolderHoldsTheProgram) {
  PlatformFolders folders;
  const auto resources = folders.resource_folder();
  ASSERT_TRUE(resources.has_value());
  EXPECT_TRUE(resources->is_absolute());
  EXPECT_TRUE(std::filesystem::is_regular_file(*resources / VANTOR_TEST_PROGRAM_NAME))
      << path_text(*resources);
}

TEST(FoldersContract, EachFolderIsAbsoluteAndNamedForTheProgram) {
  PlatformFolders folders;
  const auto app_data = folders.app_data_folder();
  const auto logs = folders.log_folder();
  const auto documents = folders.documents_folder();
  const auto roaming = folders.roaming_folder();
  for (const auto& folder : {app_data, logs, documents, roaming}) {
    // The fatal check leaves the test here, which makes the plain dereferences after the loop
    // valid.
    ASSERT_TRUE(folder.has_value());
    EXPECT_TRUE(folder->is_absolute()) << path_text(*folder);
  }
  EXPECT_EQ(leaf(app_data), "kr.vantor.office");
  EXPECT_EQ(app_data->parent_path(), *roaming);
  EXPECT_EQ(leaf(logs), "logs");
  EXPECT_EQ(leaf(logs->parent_path()), "kr.vantor.office");
#if defined(_WIN32)
  // Where Windows tells every program these folders: its own environment.
  EXPECT_EQ(roaming, environment_folder("APPDATA"));
  // Two levels up, since the log folder is <local data>/kr.vantor.office/logs.
  EXPECT_EQ(logs->parent_path().parent_path(), environment_folder("LOCALAPPDATA"));
  EXPECT_EQ(leaf(documents), "Documents");
  EXPECT_TRUE(std::filesystem::is_directory(*documents));
#endif
}

#if !defined(_WIN32)
// Tests and users move the folders through the XDG variables, followed on every call.
TEST(FoldersContract, FollowsTheXdgVariablesOnEveryCall) {
  TempDir home;
  std::filesystem::create_directories(home / "Dokumente");
  std::filesystem::create_directories(home / "config");
  {
    // The inner scope closes the stream, so the entry is on disk before any folder is looked up.
    std::ofstream dirs(home / "config" / "user-dirs.dirs");
    dirs << "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n";
  }
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
  // One object serves both halves of the test, so a value remembered from the first calls would
  // fail the second.
  PlatformFolders folders;
  EXPECT_EQ(folders.roaming_folder(), home / "config");
  EXPECT_EQ(folders.app_data_folder(), home / "config" / "kr.vantor.office");
  EXPECT_EQ(folders.log_folder(), home / "state" / "kr.vantor.office" / "logs");
  EXPECT_EQ(folders.documents_folder(), home / "Dokumente");

  ::setenv("XDG_CONFIG_HOME", (home / "elsewhere").c_str(), 1);
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(folders.app_data_folder(), home / "elsewhere" / "kr.vantor.office");
  EXPECT_EQ(folders.log_folder(), home / ".local" / "state" / "kr.vantor.office" / "logs");
  // Without its entry, the documents folder is the home folder.
  EXPECT_EQ(folders.documents_folder(), home.path());
}
#endif

}  // namespace
}  // namespace vantor::testing
