#pragma once

#include "core/bridge/commands.hpp"
#include "core/ports/ports.hpp"

namespace vantor {

// The page's report of a document it could not open, written to the open-failure log.
// Answers on the UI thread; the record is checked as an argument before the body runs.
void register_diagnostics_commands(Commands& commands, Ports ports);

}  // namespace vantor
