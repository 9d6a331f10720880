#pragma once

#include "core/ports/dialogs.hpp"
#include "platform/linux/application/ui_dispatcher.hpp"
#include "platform/linux/webview/webview_host.hpp"

namespace vantor::linux_edition {

// The system's file chooser (GtkFileChooserNative, so a desktop portal is used where
// there is one) and a warning message box.
// Threads: the methods block and must not be called on the UI thread: the dialog is
// shown there and the calling thread waits for the user.
class GtkDialogs final : public Dialogs {
 public:
  GtkDialogs(UiDispatcher& ui, GtkWebViewHost& host) : ui_(ui), host_(host) {}

  std::optional<std::vector<std::string>> choose_files_to_open(
      const OpenDialogOptions& options) override;
  std::optional<std::string> choose_file_to_save(const SaveDialogOptions& options) override;
  void show_warning(const std::string& caption, const std::string& text) override;

 private:
  UiDispatcher& ui_;
  GtkWebViewHost& host_;
};

}  // namespace vantor::linux_edition
