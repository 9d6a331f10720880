#pragma once

#include <functional>

namespace vantor::windows_edition {

// The UI thread's message loop, until WM_QUIT; returns the quit message's exit code.
// Threads: the UI thread.
int run_message_loop();

// A nested message loop on the UI thread that runs until `done` answers true, for the few
// waits the web view only ends through messages (its environment and controllers are made
// asynchronously and report back on this thread). False when WM_QUIT came first: it is
// posted again for the outer loop, and the wait is given up.
// Threads: the UI thread.
bool pump_until(const std::function<bool()>& done);

}  // namespace vantor::windows_edition
