/*
 * Constructs the registry and the objects behind its commands, then has each subsystem add its
 * commands to that one registry.
 */
#include "core/app/page_commands.hpp"

#include "core/diagnostics/diagnostics_commands.hpp"
#include "core/migrate/migration_commands.hpp"
#include "core/update/update_commands.hpp"

namespace vantor {

// Members are built in the order the struct declares them, whatever the order here, so `commands`
// comes first and is destroyed last.
PageCommands::PageCommands(Shell& shell, Ports ports, Windows& windows, Messenger& messenger,
                           DocumentOpener& opener, CloseHandshake& close_handshake)
    : commands(ports),
      shell_commands(ports, windows, close_handshake),
      document_commands(shell, ports, opener),
      auth_commands(ports),
      migration(shell, ports, messenger) {
  shell_commands.register_into(commands);
  document_commands.register_into(commands);
  register_diagnostics_commands(commands, ports);
  auth_commands.register_into(commands);
  register_update_commands(commands, shell, ports);
  // Passes the member, already built by now, because these commands still need it after the
  // constructor returns.
  register_migration_commands(commands, migration);
}

}  // namespace vantor
