#include "core/migrate/hand_over.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/migrate/export_check.hpp"

namespace vantor {

namespace {

// The page treats every failure as a missing body; the words only tell why.
constexpr const char* kNotOwner = "origin";
constexpr const char* kNothing = "none";
constexpr const char* kBadName = "name";
constexpr const char* kOutside = "path";
constexpr const char* kNotAFitFile = "size";
constexpr const char* kUnreadable = "read";

// True when `inner` lies below `folder`, compared component by component, so that
// "blobs-old/x.bin" is not taken for a file inside "blobs".
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& folder) {
  auto folder_it = folder.begin();
  auto inner_it = inner.begin();
  for (; folder_it != folder.end(); ++folder_it, ++inner_it) {
    // A trailing separator shows up as an empty last component; it adds nothing.
    if (folder_it->empty() && std::next(folder_it) == folder.end())
      break;
    if (inner_it == inner.end() || *inner_it != *folder_it)
      return false;
  }
  return inner_it != inner.end();
}

CommandFailure refusal_of(const std::error_code& error) {
  if (error == std::errc::too_many_symbolic_link_levels || error == std::errc::invalid_argument)
    return {kOutside};
  if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
    return {kNothing};
  if (error == std::errc::is_a_directory || error == std::errc::file_too_large)
    return {kNotAFitFile};
  return {kUnreadable};
}

}  // namespace

// For platforms whose file system cannot open a file beneath a folder: both sides resolved,
// links and all, so a body that is a link can only be followed to a file that is itself
// inside the blobs folder at the moment of the check.
std::expected<SharedBytes, CommandFailure> MigrationHandOver::read_by_path(
    const std::filesystem::path& blobs_folder, std::string_view name) {
  std::error_code error;
  const auto blobs = std::filesystem::canonical(blobs_folder, error);
  if (error)
    return std::unexpected(CommandFailure{kNothing});
  const auto file = std::filesystem::canonical(blobs / std::string(name), error);
  if (error)
    return std::unexpected(CommandFailure{kNothing});
  if (!lies_inside(file, blobs))
    return std::unexpected(CommandFailure{kOutside});
  // Folders, pipes and devices are refused before anything opens them: reading a pipe
  // would stall the reading thread, reading a device would never end.
  const auto status = ports_.files.status(file);
  if (!status)
    return std::unexpected(CommandFailure{kNothing});
  if (!status->regular || status->size > kMaxBlobBytes)
    return std::unexpected(CommandFailure{kNotAFitFile});
  auto bytes = ports_.files.read_all(file);
  if (!bytes)
    return std::unexpected(CommandFailure{kUnreadable});
  return std::move(*bytes);
}

MigrationHandOver::MigrationHandOver(Shell& shell, Ports ports, Messenger& messenger)
    : shell_(shell), ports_(ports), messenger_(messenger) {}

CommandAnswer MigrationHandOver::manifest(const WindowLabel& caller) {
  MigrationSlots& slots = shell_.migration;
  std::lock_guard owner_lock(slots.owner_mutex);
  if (slots.owner && *slots.owner != caller)
    return nlohmann::json(nullptr);
  std::lock_guard pending_lock(slots.pending_mutex);
  if (!slots.pending)
    return nlohmann::json(nullptr);
  slots.owner = caller;
  return nlohmann::json(slots.pending->manifest_text);
}

bool MigrationHandOver::is_owner(const WindowLabel& caller) {
  std::lock_guard lock(shell_.migration.owner_mutex);
  return shell_.migration.owner == caller;
}

CommandAnswer MigrationHandOver::blob(const WindowLabel& caller, std::string_view name) {
  if (!is_owner(caller))
    return CommandFailure{kNotOwner};
  std::filesystem::path export_folder;
  {
    std::lock_guard lock(shell_.migration.pending_mutex);
    if (!shell_.migration.pending)
      return CommandFailure{kNothing};
    export_folder = shell_.migration.pending->export_folder;
  }
  if (!is_valid_blob_name(name))
    return CommandFailure{kBadName};

  // Opened beneath the export folder without following any link, in one step: a link
  // swapped in after some check could otherwise hand over any file the user may read.
  std::expected<SharedBytes, CommandFailure> bytes;
  if (auto beneath = ports_.files.read_beneath(
          export_folder, std::filesystem::path("blobs") / std::string(name), kMaxBlobBytes)) {
    bytes = std::move(*beneath);
  } else if (beneath.error() == std::errc::not_supported) {
    bytes = read_by_path(export_folder / "blobs", name);
  } else {
    bytes = std::unexpected(refusal_of(beneath.error()));
  }
  if (!bytes)
    return bytes.error();
  if (!*bytes)
    return CommandFailure{kUnreadable};
  // The file may have been swapped for a bigger one since it was looked at.
  if ((*bytes)->size() > kMaxBlobBytes)
    return CommandFailure{kNotAFitFile};
  {
    std::lock_guard lock(shell_.migration.pending_mutex);
    if (shell_.migration.pending && shell_.migration.pending->export_folder == export_folder)
      shell_.migration.pending->handed_out.emplace(name);
  }
  return std::move(*bytes);
}

void MigrationHandOver::done(const WindowLabel& caller, bool ok) {
  if (!is_owner(caller))
    return;
  std::optional<PendingMigration> taken;
  {
    std::lock_guard lock(shell_.migration.pending_mutex);
    taken = std::exchange(shell_.migration.pending, std::nullopt);
  }

  if (ok) {
    if (!taken)
      return;
    {
      std::lock_guard lock(shell_.whats_new_mutex);
      shell_.pending_whats_new_version = taken->previous_version.value_or("0.0.0");
    }
    if (settle_time_ <= std::chrono::milliseconds::zero()) {
      record_migration_success(ports_.folders, *taken);
      return;
    }
    // The folders outlive every thread of the process. A program that ends before the
    // wait is over simply offers the export once more at its next start; importing it
    // again skips everything that arrived and adds what did not.
    try {
      std::thread([&folders = ports_.folders, migration = *taken, wait = settle_time_] {
        std::this_thread::sleep_for(wait);
        record_migration_success(folders, migration);
      }).detach();
    } catch (const std::system_error&) {
      record_migration_success(ports_.folders, *taken);
    }
    return;
  }

  // The import failed: the documents that waited for it go to the page as it is now.
  std::vector<nlohmann::json> opens;
  {
    std::lock_guard lock(shell_.window_map_mutex);
    const auto it = shell_.windows.find(caller);
    if (it != shell_.windows.end())
      opens = std::exchange(it->second.pending_open_messages, {});
  }
  for (const auto& message : opens)
    messenger_.push(caller, "open", message);
}

void record_migration_success(Folders& folders, const PendingMigration& migration) {
  if (const auto app_data = folders.app_data_folder()) {
    nlohmann::json state = read_migration_state(*app_data);
    state["done"] = true;
    state["from"] = "electron";
    state["electronVersion"] = migration.previous_version
                                   ? nlohmann::json(*migration.previous_version)
                                   : nlohmann::json(nullptr);
    write_migration_state(*app_data, state);
  }
  // Best effort: the state file already says the hand-over is done, and the rename
  // keeps the export from being found again should that file ever be lost. Only the
  // bodies the page received go; one it never got (too large, unreadable, a link, or a
  // draft whose id the page already had) may be the only copy of unsaved work, and stays
  // in blobs/ inside the renamed folder.
  std::error_code ignored;
  const auto blobs = migration.export_folder / "blobs";
  for (const auto& name : migration.handed_out)
    std::filesystem::remove(blobs / name, ignored);
  if (std::filesystem::is_directory(std::filesystem::symlink_status(blobs, ignored)))
    std::filesystem::remove(blobs, ignored);  // only when nothing is left in it
  std::filesystem::rename(migration.export_folder,
                          migration.export_folder.parent_path() / std::string(kImportedExportName),
                          ignored);
}

}  // namespace vantor
