#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/windows/application/startup.hpp"
#include "platform/windows/system/wide_text.hpp"

// A GUI program (no console window) with an ordinary main: the arguments are taken from
// the UTF-16 command line, since the narrow argv of the C runtime holds only what the ANSI
// code page can spell.
int main() {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> command_line;
  for (int i = 0; wide && i < count; ++i)
    command_line.push_back(vantor::utf8_from_wide(wide[i]));
  if (wide)
    LocalFree(wide);
  return vantor::windows_edition::run(command_line);
}
