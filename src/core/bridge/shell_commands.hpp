#pragma once

#include "core/bridge/commands.hpp"
#include "core/ports/ports.hpp"
#include "core/shell/close_handshake.hpp"
#include "core/shell/windows.hpp"

namespace vantor {

// The commands that only touch the shell's own state: what a page shows, the version,
// the interface language and the close handshake's two replies. All answer on the UI
// thread.
class ShellCommands {
 public:
  ShellCommands(Ports ports, Windows& windows, CloseHandshake& close_handshake);

  // The commands call back into this object: it outlives every dispatch.
  void register_into(Commands& commands);

 private:
  CommandAnswer doc_state(const CommandCall& call);
  CommandAnswer app_version(const CommandCall& call);
  CommandAnswer set_language(const CommandCall& call);
  CommandAnswer close_ack(const CommandCall& call);
  CommandAnswer close_answer(const CommandCall& call);

  Ports ports_;
  Windows& windows_;
  CloseHandshake& close_handshake_;
};

}  // namespace vantor
