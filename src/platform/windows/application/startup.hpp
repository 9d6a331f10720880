#pragma once

#include "platform/windows/application/single_instance.hpp"

namespace vantor::windows_edition {

// The Windows program's entry: this launch's command line (the program path first) and
// folder, as UTF-8. Returns the process's exit status: 0 when the launch was handed to the
// program already running for this user. Threads: the main thread, which becomes the UI
// thread.
int run(const ForwardedLaunch& launch);

}  // namespace vantor::windows_edition
