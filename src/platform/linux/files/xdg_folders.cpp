/*
 * Finds the folders the app works with from environment variables, the account's passwd entry and
 * the desktop's user-dirs.dirs. The config and state lookups go through xdg_base, which falls back
 * to home_folder; the documents lookup reads user-dirs.dirs first and ends at the home folder. No
 * folder is created here, and an empty optional means that the place could not be determined.
 */
#include "platform/linux/files/xdg_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>

#include "core/app_identity.hpp"

namespace vantor::linux_edition {
namespace {

// The documents entry of user-dirs.dirs, e.g. XDG_DOCUMENTS_DIR="$HOME/Documents".
std::optional<std::filesystem::path> user_dirs_documents(const std::filesystem::path& home) {
  auto config = xdg_base("XDG_CONFIG_HOME", ".config");
  if (!config)
    return std::nullopt;
  std::ifstream in(*config / "user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOCUMENTS_DIR=\"";
  while (std::getline(in, line)) {
    // A line holding only the key ends in the key's own quote; the length test keeps that from
    // counting as the closing one.
    if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"')
      continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    // For "$HOME/Documents" the rest is "/Documents"; relative_path drops its slash, because
    // joining an absolute path would discard home.
    if (value.starts_with("$HOME"))
      return home / std::filesystem::path(value.substr(5)).relative_path();
    if (value.starts_with("/"))
      return std::filesystem::path(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home_folder() {
  // An empty or relative HOME is passed over in favour of the passwd entry.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return home;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr)
    return std::filesystem::path(entry->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> xdg_base(const char* name, const char* fallback) {
  if (const char* value = std::getenv(name); value != nullptr && value[0] == '/')
    return value;
  auto home = home_folder();
  if (!home)
    return std::nullopt;
  return *home / fallback;
}

std::optional<std::filesystem::path> XdgFolders::resource_folder() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error)
    return std::nullopt;
  return exe.parent_path();
}

std::optional<std::filesystem::path> XdgFolders::app_data_folder() {
  auto base = xdg_base("XDG_CONFIG_HOME", ".config");
  if (!base)
    return std::nullopt;
  return *base / std::string(kAppId);
}

std::optional<std::filesystem::path> XdgFolders::log_folder() {
  auto base = xdg_base("XDG_STATE_HOME", ".local/state");
  if (!base)
    return std::nullopt;
  return *base / std::string(kAppId) / "logs";
}

std::optional<std::filesystem::path> XdgFolders::documents_folder() {
  auto home = home_folder();
  if (!home)
    return std::nullopt;
  if (auto documents = user_dirs_documents(*home)) {
    std::error_code error;
    // With an error argument a missing folder gives false instead of an exception, and the home
    // folder is returned.
    if (std::filesystem::is_directory(*documents, error))
      return documents;
  }
  return home;
}

std::optional<std::filesystem::path> XdgFolders::roaming_folder() {
  return xdg_base("XDG_CONFIG_HOME", ".config");
}

}  // namespace vantor::linux_edition
