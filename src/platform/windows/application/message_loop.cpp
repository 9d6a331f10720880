/*
 * Both loops block in GetMessageW and dispatch on the calling thread; the nested one tests its
 * condition only between messages.
 */
#include "platform/windows/application/message_loop.hpp"

#include <windows.h>

namespace vantor::windows_edition {

int run_message_loop() {
  MSG message{};
  for (;;) {
    const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
    if (got == 0)
      return static_cast<int>(message.wParam);
    // -1 means failure and leaves no valid message to dispatch, though it would pass a plain
    // nonzero test.
    if (got == -1)
      return 1;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

bool pump_until(const std::function<bool()>& done) {
  MSG message{};
  while (!done()) {
    const BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
    // GetMessageW has already taken WM_QUIT off the queue; without reposting, the outer loop would
    // keep waiting.
    if (got == 0) {
      ::PostQuitMessage(static_cast<int>(message.wParam));
      return false;
    }
    if (got == -1)
      return false;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return true;
}

}  // namespace vantor::windows_edition
