#pragma once

#include "core/auth/auth_commands.hpp"
#include "core/bridge/commands.hpp"
#include "core/bridge/messages.hpp"
#include "core/bridge/shell_commands.hpp"
#include "core/documents/document_commands.hpp"
#include "core/documents/opener.hpp"
#include "core/migrate/hand_over.hpp"
#include "core/ports/ports.hpp"
#include "core/shell/close_handshake.hpp"
#include "core/shell/shell.hpp"
#include "core/shell/windows.hpp"

namespace vantor {

// Every command a page may call: the bridge's registry with each subsystem's commands
// added to it, and the objects those commands call back into, which therefore live
// exactly as long as the registry.
//
// Threads: constructed during setup, before the first dispatch.
struct PageCommands {
  PageCommands(Shell& shell, Ports ports, Windows& windows, Messenger& messenger,
               DocumentOpener& opener, CloseHandshake& close_handshake);

  Commands commands;
  ShellCommands shell_commands;
  DocumentCommands document_commands;
  AuthCommands auth_commands;
  MigrationHandOver migration;
};

}  // namespace vantor
