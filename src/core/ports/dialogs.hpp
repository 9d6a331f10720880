#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/ports/web_view_host.hpp"

namespace vantor {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // lower case, without the dot
};

struct OpenDialogOptions {
  WindowLabel owner;
  bool multiple = false;
  std::optional<FileFilter> filter;
};

struct SaveDialogOptions {
  WindowLabel owner;
  std::string title;
  std::string start_folder;
  std::string file_name;
  std::optional<FileFilter> filter;
};

// The system's file dialogs and message box.
//
// Threads: every method blocks until the user is done and must not be called on the UI
// thread; the implementation shows the dialog on the UI thread and waits for it.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The chosen paths; nothing when cancelled or when the dialog could not be shown.
  virtual std::optional<std::vector<std::string>> choose_files_to_open(
      const OpenDialogOptions& options) = 0;
  virtual std::optional<std::string> choose_file_to_save(const SaveDialogOptions& options) = 0;
  // A warning with one OK button and no parent window.
  virtual void show_warning(const std::string& caption, const std::string& text) = 0;
};

}  // namespace vantor
