#pragma once

#include <string>
#include <string_view>

#include "core/bridge/command_call.hpp"
#include "core/bridge/messages.hpp"
#include "core/ports/ports.hpp"
#include "core/shell/shell.hpp"

namespace vantor {

// The shell's half of the hand-over: one page (the owner) takes the manifest, reads the
// bodies it names, and reports the outcome.
//
// Threads: the page's commands, on the UI thread. The owner and pending locks are each
// held only to read or swap a value; file work happens with no lock held.
class MigrationHandOver {
 public:
  MigrationHandOver(Shell& shell, Ports ports, Messenger& messenger);

  // The manifest text, or null when nothing is pending or another window owns the
  // hand-over. The first window to ask becomes the owner. Sender already checked.
  CommandAnswer manifest(const WindowLabel& caller);
  // One body from the export's blobs folder as raw bytes, or a failure text.
  CommandAnswer blob(const WindowLabel& caller, std::string_view name);
  // The page's outcome: success ends the hand-over for good; failure releases the
  // documents that waited for it.
  void done(const WindowLabel& caller, bool ok);

 private:
  bool is_owner(const WindowLabel& caller);
  void record_success(const PendingMigration& migration);

  Shell& shell_;
  Ports ports_;
  Messenger& messenger_;
};

}  // namespace vantor
