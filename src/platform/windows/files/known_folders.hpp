#pragma once

#include "core/ports/environment.hpp"

namespace vantor {

// The user's Windows known folders (SHGetKnownFolderPath), asked again on every call so a
// folder the user moves is followed at once:
//   resources  the folder of the executable (site\ and extra\ beside it)
//   app data   RoamingAppData\kr.vantor.office
//   logs       LocalAppData\kr.vantor.office\logs
//   documents  Documents
//   roaming    RoamingAppData
// Nothing is created here; whoever writes into a folder creates it.
// Threads: any (the shell's known-folder calls need no COM apartment).
class KnownFolders final : public Folders {
 public:
  std::optional<std::filesystem::path> resource_folder() override;
  std::optional<std::filesystem::path> app_data_folder() override;
  std::optional<std::filesystem::path> log_folder() override;
  std::optional<std::filesystem::path> documents_folder() override;
  std::optional<std::filesystem::path> roaming_folder() override;
};

// LocalAppData\kr.vantor.office\webview: the web view's own data (page storage, caches),
// private to the user and never roaming. Threads: any.
std::optional<std::filesystem::path> webview_data_folder();

}  // namespace vantor
