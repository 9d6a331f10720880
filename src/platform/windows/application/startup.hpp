#pragma once

#include <string>
#include <vector>

namespace vantor::windows_edition {

// The Windows program's entry: the command line as UTF-8 (the program path first). Returns
// the process's exit status. Threads: the main thread, which becomes the UI thread.
int run(const std::vector<std::string>& command_line);

}  // namespace vantor::windows_edition
