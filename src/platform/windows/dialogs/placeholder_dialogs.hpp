#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "core/ports/dialogs.hpp"

namespace vantor::windows_edition {

// PLACEHOLDER until the Win32 file dialogs (Win32Dialogs) join the program: every file
// question answers "cancelled", so pickers, save-as and downloads do nothing; the warning is
// the real message box. Replace it where the program is assembled (application/startup.cpp).
// Threads: any but the UI thread, as the port says.
class PlaceholderDialogs final : public Dialogs {
 public:
  std::optional<std::vector<std::string>> choose_files_to_open(const OpenDialogOptions&) override {
    return std::nullopt;
  }
  std::optional<std::string> choose_file_to_save(const SaveDialogOptions&) override {
    return std::nullopt;
  }
  void show_warning(const std::string& caption, const std::string& text) override;
};

// PLACEHOLDER, as above: where a download goes; always cancelled.
std::optional<std::string> placeholder_download_path(HWND owner, const std::string& proposed);

}  // namespace vantor::windows_edition
