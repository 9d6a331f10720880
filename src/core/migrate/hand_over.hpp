#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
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
// Threads: the page's commands; manifest and done on the UI thread, blob (which reads up to
// 300 MiB) on a worker. The owner and pending locks are each held only to read or swap a
// value; file work happens with no lock held.
class MigrationHandOver {
 public:
  MigrationHandOver(Shell& shell, Ports ports, Messenger& messenger);

  // The manifest text, or null when nothing is pending or another window owns the
  // hand-over. The first window to ask becomes the owner. Sender already checked.
  CommandAnswer manifest(const WindowLabel& caller);
  // One body from the export's blobs folder as raw bytes, or a failure text. Opened beneath
  // the export folder without following links: a body that is a link, or a blobs folder that
  // is one, is refused ("path").
  CommandAnswer blob(const WindowLabel& caller, std::string_view name);
  // The page's outcome: success ends the hand-over for good; failure releases the
  // documents that waited for it.
  void done(const WindowLabel& caller, bool ok);

  // How long after the page's success the hand-over is recorded and the export put
  // aside. The web view writes page storage to disk a little after the page has written
  // it (localStorage some hundreds of milliseconds later); should the program be killed
  // in between, the export must still be there for the next start to fill in what was
  // lost. Zero records at once, on the calling thread (for tests).
  void settle_storage_for(std::chrono::milliseconds time) { settle_time_ = time; }

 private:
  bool is_owner(const WindowLabel& caller);
  std::expected<SharedBytes, CommandFailure> read_by_path(const std::filesystem::path& blobs_folder,
                                                          std::string_view name);

  Shell& shell_;
  Ports ports_;
  Messenger& messenger_;
  std::chrono::milliseconds settle_time_{5000};
};

// Records the hand-over as done, deletes the bodies that were handed out and renames the
// export folder, so it is never offered again; bodies the page never received stay in
// blobs/ inside the renamed folder. Best effort, silent.
void record_migration_success(Folders& folders, const PendingMigration& migration);

}  // namespace vantor
