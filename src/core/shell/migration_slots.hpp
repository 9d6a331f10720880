#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/ports/web_view_host.hpp"

namespace vantor {

// The previous edition's export, found valid at start-up and not yet taken over.
struct PendingMigration {
  std::filesystem::path export_folder;
  std::string manifest_text;                    // the bytes of manifest.json as read
  std::optional<std::string> previous_version;  // at most 32 characters
  // The bodies handed to the page during this run. Only these are deleted after the page's
  // success: any other may be the one copy of a draft the page could not take.
  std::set<std::string> handed_out;
};

// The hand-over's two pieces of cross-window state. Each has its own lock; where both
// are held, the owner lock comes first. Both rank after the window-map lock.
struct MigrationSlots {
  std::mutex owner_mutex;
  std::optional<WindowLabel> owner;  // the window whose page took the manifest

  std::mutex pending_mutex;
  std::optional<PendingMigration> pending;
};

// Whether a window's queued documents wait for the hand-over: only the owner's first
// page, while the import is still running, so the documents reach the page that comes
// back with the imported data rather than the one about to reload.
// `load_count` counts the window's finished page loads including the current one.
inline bool hold_opens(MigrationSlots& slots, const WindowLabel& label, std::uint64_t load_count) {
  if (load_count > 1)
    return false;
  std::lock_guard owner_lock(slots.owner_mutex);
  if (slots.owner != label)
    return false;
  std::lock_guard pending_lock(slots.pending_mutex);
  return slots.pending.has_value();
}

}  // namespace vantor
