#pragma once

#include "core/bridge/commands.hpp"
#include "core/documents/opener.hpp"
#include "core/ports/ports.hpp"
#include "core/shell/shell.hpp"

namespace vantor {

// The document commands of the page: fetching opened bytes, the two pickers, the two
// saves and printing. Dispatch, argument decoding, the thread hop and the sender check
// are the bridge's; the bodies here run after those.
class DocumentCommands {
 public:
  DocumentCommands(Shell& shell, Ports ports, DocumentOpener& opener);

  // The commands call back into this object: it outlives every dispatch.
  void register_into(Commands& commands);

 private:
  CommandAnswer open_bytes(const CommandCall& call);
  CommandAnswer pick_file(const CommandCall& call);
  CommandAnswer pick_files(const CommandCall& call);
  CommandAnswer save_file(const CommandCall& call);
  CommandAnswer save_as(const CommandCall& call);
  CommandAnswer print(const CommandCall& call);

  Shell& shell_;
  Ports ports_;
  DocumentOpener& opener_;
};

}  // namespace vantor
