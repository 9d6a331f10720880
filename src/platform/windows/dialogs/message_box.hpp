#pragma once

#include <string>

namespace vantor::windows_edition {

// A warning with one OK button and no owner window, in front of the user's other windows
// (the program may have no window of its own yet, or be in the background when a document
// handed over by a second launch cannot be opened). Blocks until the user answers; the
// core shows each on a thread of its own, so the UI thread never waits for one.
// Threads: any but the UI thread.
void show_warning_box(const std::string& caption, const std::string& text);

}  // namespace vantor::windows_edition
