// Shows the shell's warning box from a thread of its own, as the core does for a document
// that cannot be opened, with the caption and text given as arguments; prints "closed"
// once the user has answered.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/windows/dialogs/message_box.hpp"
#include "platform/windows/system/wide_text.hpp"

int main() {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!arguments || count != 3)
    return 2;
  const std::string caption = vantor::utf8_from_wide(arguments[1]);
  const std::string text = vantor::utf8_from_wide(arguments[2]);
  LocalFree(arguments);
  std::thread box([&] { vantor::windows_edition::show_warning_box(caption, text); });
  box.join();
  std::printf("closed\n");
  std::fflush(stdout);
  return 0;
}
