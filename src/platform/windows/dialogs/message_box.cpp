#include "platform/windows/dialogs/message_box.hpp"

#include <windows.h>

#include "platform/windows/system/wide_text.hpp"

namespace vantor::windows_edition {

void show_warning_box(const std::string& caption, const std::string& text) {
  // MB_SETFOREGROUND: a box raised from a thread of a background program would otherwise
  // open behind the window the user is looking at. MB_TASKMODAL is not wanted: the other
  // windows stay usable while the box waits.
  MessageBoxW(nullptr, wide_from_utf8(text).c_str(), wide_from_utf8(caption).c_str(),
              MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
}

}  // namespace vantor::windows_edition
