#pragma once

#include "core/ports/environment.hpp"

namespace vantor::linux_edition {

// XDG base directories, read from the environment on every call so tests can point
// them at temporary folders:
//   app data  $XDG_CONFIG_HOME/kr.vantor.office   (default ~/.config/...)
//   logs      $XDG_STATE_HOME/kr.vantor.office/logs (default ~/.local/state/...)
//   documents the desktop's documents folder, else the home folder
//   roaming   $XDG_CONFIG_HOME                     (default ~/.config)
// Threads: any.
class XdgFolders final : public Folders {
 public:
  std::optional<std::filesystem::path> resource_folder() override;
  std::optional<std::filesystem::path> app_data_folder() override;
  std::optional<std::filesystem::path> log_folder() override;
  std::optional<std::filesystem::path> documents_folder() override;
  std::optional<std::filesystem::path> roaming_folder() override;
};

std::optional<std::filesystem::path> home_folder();
// $NAME when it is an absolute path, else home / fallback.
std::optional<std::filesystem::path> xdg_base(const char* name, const char* fallback);

}  // namespace vantor::linux_edition
