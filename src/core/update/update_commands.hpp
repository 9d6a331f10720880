#pragma once

#include "core/bridge/commands.hpp"
#include "core/ports/ports.hpp"
#include "core/shell/shell.hpp"

namespace vantor {

// The page's answer to an update offer or notice ("download", "later", "restart") and its
// request for a check. Answers on the UI thread and hands the action to the update engine,
// when updates are on.
void register_update_commands(Commands& commands, Shell& shell, Ports ports);

}  // namespace vantor
