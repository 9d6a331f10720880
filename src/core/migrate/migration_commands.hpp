#pragma once

#include "core/bridge/commands.hpp"
#include "core/migrate/hand_over.hpp"

namespace vantor {

// The page's three hand-over commands: the manifest, one body, the outcome. All answer
// on the UI thread; `hand_over` outlives every dispatch.
void register_migration_commands(Commands& commands, MigrationHandOver& hand_over);

}  // namespace vantor
