#pragma once

#include <optional>
#include <string>

#include "core/bridge/messages.hpp"
#include "core/ports/environment.hpp"
#include "core/shell/shell.hpp"
#include "core/shell/windows.hpp"

namespace vantor {

// Rewrites last-run-version.json with the running version and answers the version that
// ran before, when it differs: the page is then told what is new since it.
std::optional<std::string> record_last_run(Folders& folders);

// The "whatsnew" menu action: asks the active window's page to show every release note.
// Nothing when no window exists.
void show_all_whats_new(Windows& windows, Messenger& messenger);

}  // namespace vantor
