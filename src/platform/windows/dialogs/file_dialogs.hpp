#pragma once

#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/ports/dialogs.hpp"

namespace vantor::windows_edition {

// The system's file dialogs (the common item dialogs, IFileOpenDialog and IFileSaveDialog)
// and the warning message box.
//
// Each dialog runs on a thread of its own, a single-threaded apartment made for it alone,
// and is owned by the calling page's top-level window: the owner is disabled while the
// dialog shows, but its thread keeps running its message loop, so the other windows, the
// page's own timers and the web view go on. The calling thread waits for the answer.
// Threads: any but the UI thread (a dialog owned by a window of the calling thread would
// wait for that thread's loop, which the call blocks); a call made there shows nothing.
class Win32Dialogs final : public Dialogs {
 public:
  // owner_of gives the top-level window of a label, nullptr once that window is gone; it is
  // called on the calling thread.
  explicit Win32Dialogs(std::function<HWND(const WindowLabel&)> owner_of);

  std::optional<std::vector<std::string>> choose_files_to_open(
      const OpenDialogOptions& options) override;
  std::optional<std::string> choose_file_to_save(const SaveDialogOptions& options) override;
  void show_warning(const std::string& caption, const std::string& text) override;

 private:
  std::function<HWND(const WindowLabel&)> owner_of_;
};

// Where a download goes: the system's save dialog with the system's own title, no filter
// and no start folder, proposing proposed_name and asking before it replaces a file. The
// chosen path as UTF-8; nothing when the user cancels or the dialog cannot be shown. owner
// may be nullptr (an unowned dialog). Threads: any but owner's.
std::optional<std::string> choose_download_path(HWND owner, const std::string& proposed_name);

}  // namespace vantor::windows_edition
