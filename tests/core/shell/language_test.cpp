/*
 * Tests the function that stores the chosen language: it takes a folder port and a code, writes
 * accepted codes as compact JSON, and returns whether the write took place. Files are read back
 * byte for byte. A refused code must leave the disk alone, down to not creating the folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/shell/language.hpp"
#include "fake_ports.hpp"

namespace vantor::testing {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

TEST(LanguageFile, LastAcceptedCodeReplacesTheWholeFile) {
  FakeFolders folders;
  EXPECT_TRUE(write_language_file(folders, "en"));
  EXPECT_TRUE(write_language_file(folders, "ko"));
  const std::string text = read_file(*folders.app_data_folder() / "language.json");
  EXPECT_EQ(text, R"({"lang":"ko"})");
  // Thirteen bytes leave no room for a line feed or for remains of the first write.
  EXPECT_EQ(text.size(), 13u);
}

TEST(LanguageFile, OtherCodesWriteNothing) {
  FakeFolders folders;
  for (const char* code : {"EN", "kr", "en-US", "Ko", "", "ko ", "ja"}) {
    EXPECT_FALSE(write_language_file(folders, code)) << code;
  }
  EXPECT_FALSE(std::filesystem::exists(*folders.app_data_folder()));

  EXPECT_TRUE(write_language_file(folders, "en"));
  EXPECT_FALSE(write_language_file(folders, "EN"));
  EXPECT_EQ(read_file(*folders.app_data_folder() / "language.json"), R"({"lang":"en"})");
}

TEST(LanguageFile, AMissingFolderIsCreated) {
  FakeFolders folders;
  const auto folder = *folders.app_data_folder();
  ASSERT_TRUE(write_language_file(folders, "ko"));
  // The folder disappears after a successful write, so the function must check for it on each
  // call.
  std::filesystem::remove_all(folder);
  EXPECT_TRUE(write_language_file(folders, "en"));
  EXPECT_EQ(read_file(folder / "language.json"), R"({"lang":"en"})");
}

TEST(LanguageFile, AnUnwritableSpotFailsQuietly) {
  FakeFolders folders;
  // A folder where the file should be: the write cannot happen.
  std::filesystem::create_directories(*folders.app_data_folder() / "language.json");
  // The failure has to come back as false, not as an exception.
  EXPECT_FALSE(write_language_file(folders, "ko"));
}

}  // namespace
}  // namespace vantor::testing
