#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/ports/environment.hpp"
#include "core/ports/file_system.hpp"
#include "core/shell/migration_slots.hpp"

namespace vantor {

// What the previous edition left for us, and what we remember about taking it over.
// Threads: any; pure functions and file access, no shared state.

inline constexpr std::string_view kMigrationStateFileName = "migration-state.json";
inline constexpr std::string_view kManifestFormat = "vantor-office-migration";
inline constexpr std::uint64_t kMaxManifestBytes = 8'388'608;
inline constexpr std::uint64_t kMaxBlobBytes = 314'572'800;
inline constexpr std::size_t kMaxRecentEntries = 64;
inline constexpr std::size_t kMaxDraftEntries = 2000;
// A valid export is offered at this many starts at most.
inline constexpr std::uint64_t kMaxMigrationAttempts = 3;

// roaming / Vantor / migration / electron-export
std::filesystem::path export_folder_in(const std::filesystem::path& roaming_folder);
inline constexpr std::string_view kImportedExportName = "electron-export.imported";

// 4 to 64 bytes of ASCII letters, digits, '-', '.', '_', ending in ".bin", without "..":
// a name that can only mean one file inside the blobs folder.
bool is_valid_blob_name(std::string_view name);

// The previous edition's version when the manifest obeys every rule; nothing (the
// outer optional) when it breaks one. The inner value is absent when the manifest names
// no version.
std::optional<std::optional<std::string>> check_manifest(const nlohmann::json& manifest);

// The state file as an object; absent, unreadable or not an object reads as {}.
nlohmann::json read_migration_state(const std::filesystem::path& app_data_folder);
// Compact, members in name order, a line feed at the end; through a temporary file so
// a crash never leaves half a record. Failures are ignored: the worst outcome is one
// more offer of the export.
void write_migration_state(const std::filesystem::path& app_data_folder,
                           const nlohmann::json& state);

// The start-up check: the export to offer this start, counted as one attempt, or
// nothing. Silent on every problem; writes only when it offers the export.
std::optional<PendingMigration> check_migration(Folders& folders, FileSystem& files);

}  // namespace vantor
