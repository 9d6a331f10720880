#include "platform/windows/application/single_instance.hpp"
#include "platform/windows/application/startup.hpp"

// A GUI program (no console window) with an ordinary main: the arguments are taken from
// the UTF-16 command line, since the narrow argv of the C runtime holds only what the ANSI
// code page can spell.
int main() {
  return vantor::windows_edition::run(vantor::this_launch());
}
