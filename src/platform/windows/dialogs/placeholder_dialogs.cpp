/*
 * Shows warnings in a box that blocks the calling thread, and gives downloads no path.
 */
#include "platform/windows/dialogs/placeholder_dialogs.hpp"

#include "platform/windows/dialogs/message_box.hpp"

namespace vantor::windows_edition {

void PlaceholderDialogs::show_warning(const std::string& caption, const std::string& text) {
  show_warning_box(caption, text);
}

// Neither argument is read, so the owner may be null.
std::optional<std::string> placeholder_download_path(HWND, const std::string&) {
  return std::nullopt;
}

}  // namespace vantor::windows_edition
