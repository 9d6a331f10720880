/*
 * Decides at start-up whether an export in the roaming folder is offered, and keeps the JSON
 * record of earlier offers. check_migration first consults that record, then looks at the
 * manifest's file status, and only then reads, parses and validates the text. An attempt is
 * counted only once every test has passed. The record is changed as one object and written back
 * whole, so members this code does not use survive the update.
 */
#include "core/migrate/export_check.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/text/json_text.hpp"
#include "core/text/utf8.hpp"

namespace vantor {

namespace {

constexpr std::size_t kMaxVersionCharacters = 32;

bool is_blob_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// The body is optional here: a missing or null "blob" passes, but one that is present must be a
// valid name.
bool is_valid_recent_entry(const nlohmann::json& entry) {
  if (!entry.is_object())
    return false;
  const auto item = entry.find("item");
  if (item == entry.end() || !item->is_object())
    return false;
  const auto blob = entry.find("blob");
  if (blob == entry.end() || blob->is_null())
    return true;
  return blob->is_string() && is_valid_blob_name(blob->get_ref<const std::string&>());
}

// Stricter than a recent entry: a draft with a missing or null "blob" is refused.
bool is_valid_draft_entry(const nlohmann::json& entry) {
  if (!entry.is_object())
    return false;
  const auto meta = entry.find("meta");
  if (meta == entry.end() || !meta->is_object())
    return false;
  const auto blob = entry.find("blob");
  return blob != entry.end() && blob->is_string() &&
         is_valid_blob_name(blob->get_ref<const std::string&>());
}

// A missing member fails while an empty array passes. One bad entry fails the whole list, and with
// it the manifest.
bool is_array_of(const nlohmann::json& manifest, const char* name, std::size_t max_entries,
                 bool (*valid_entry)(const nlohmann::json&)) {
  const auto member = manifest.find(name);
  if (member == manifest.end() || !member->is_array() || member->size() > max_entries)
    return false;
  return std::ranges::all_of(*member, valid_entry);
}

// The unsigned test comes first so that values beyond the signed 64-bit range never reach the
// signed conversion.
bool is_non_negative_integer(const nlohmann::json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

std::optional<std::string> read_small_file(const std::filesystem::path& path,
                                           std::uint64_t max_bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::string text;
  // One byte beyond the limit is asked for, so that an oversized file shows itself. With a limit
  // of 65536, a file of exactly that size yields 65536 and passes; any longer one yields 65537 and
  // is refused.
  text.resize(static_cast<std::size_t>(max_bytes) + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the end and fail flags, which is the normal case; only
  // bad() means a real read error.
  if (in.bad())
    return std::nullopt;
  const auto got = static_cast<std::uint64_t>(in.gcount());
  if (got > max_bytes)
    return std::nullopt;
  text.resize(static_cast<std::size_t>(got));
  return text;
}

// State files are tiny; anything bigger is not ours.
constexpr std::uint64_t kMaxStateBytes = 65'536;

}  // namespace

std::filesystem::path export_folder_in(const std::filesystem::path& roaming_folder) {
  return roaming_folder / "Vantor" / "migration" / "electron-export";
}

// ".bin" alone is just long enough to pass; "a..bin" fails on the double dot. Separators and
// colons are outside the permitted characters, so a name cannot carry a folder or drive.
bool is_valid_blob_name(std::string_view name) {
  return name.size() >= 4 && name.size() <= 64 && name.ends_with(".bin") &&
         std::ranges::all_of(name, is_blob_name_character) &&
         name.find("..") == std::string_view::npos;
}

std::optional<std::optional<std::string>> check_manifest(const nlohmann::json& manifest) {
  if (!manifest.is_object())
    return std::nullopt;
  const auto format = manifest.find("format");
  if (format == manifest.end() || *format != kManifestFormat)
    return std::nullopt;
  // 1.0 parses as a floating-point number and is refused: only the integer counts.
  const auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_number_integer() || *version != 1)
    return std::nullopt;
  if (!is_array_of(manifest, "recent", kMaxRecentEntries, is_valid_recent_entry) ||
      !is_array_of(manifest, "drafts", kMaxDraftEntries, is_valid_draft_entry))
    return std::nullopt;
  const auto settings = manifest.find("settings");
  if (settings == manifest.end() || !settings->is_object())
    return std::nullopt;

  std::optional<std::string> previous_version;
  const auto electron_version = manifest.find("electronVersion");
  // A version that is not a string counts as absent and does not refuse the manifest.
  if (electron_version != manifest.end() && electron_version->is_string()) {
    previous_version =
        utf8_prefix(electron_version->get_ref<const std::string&>(), kMaxVersionCharacters);
  }
  // Wraps the inner optional, so even an empty one comes back as a filled outer optional: valid,
  // but without a version.
  return previous_version;
}

nlohmann::json read_migration_state(const std::filesystem::path& app_data_folder) {
  const auto text =
      read_small_file(app_data_folder / std::string(kMigrationStateFileName), kMaxStateBytes);
  if (!text)
    return nlohmann::json::object();
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // reads as an empty record too.
  auto state = nlohmann::json::parse(*text, nullptr, false);
  if (!state.is_object())
    return nlohmann::json::object();
  return state;
}

void write_migration_state(const std::filesystem::path& app_data_folder,
                           const nlohmann::json& state) {
  std::error_code ignored;
  std::filesystem::create_directories(app_data_folder, ignored);
  const auto target = app_data_folder / std::string(kMigrationStateFileName);
  auto temporary = target;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out)
      return;
    const std::string text = compact_json(state) + "\n";
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closed before the check because buffered bytes may fail only when flushed; the rename must
    // not publish a truncated record.
    out.close();
    if (out.fail()) {
      std::filesystem::remove(temporary, ignored);
      return;
    }
  }
  std::filesystem::rename(temporary, target, ignored);
  // A successful rename clears the error code, so a failure left by create_directories cannot
  // trigger this removal.
  if (ignored)
    std::filesystem::remove(temporary, ignored);
}

std::optional<PendingMigration> check_migration(Folders& folders, FileSystem& files) {
  const auto roaming = folders.roaming_folder();
  const auto app_data = folders.app_data_folder();
  if (!roaming || !app_data)
    return std::nullopt;

  nlohmann::json state = read_migration_state(*app_data);
  // Only the boolean true counts; a number or string under "done" does not stop the offer.
  if (const auto done = state.find("done"); done != state.end() && *done == true)
    return std::nullopt;
  std::optional<std::uint64_t> attempts;
  if (const auto it = state.find("attempts"); it != state.end() && is_non_negative_integer(*it))
    attempts = it->get<std::uint64_t>();
  if (attempts && *attempts >= kMaxMigrationAttempts)
    return std::nullopt;

  const auto export_folder = export_folder_in(*roaming);
  const auto manifest_path = export_folder / "manifest.json";
  const auto status = files.status(manifest_path);
  if (!status || !status->regular || status->size > kMaxManifestBytes)
    return std::nullopt;
  // Read with the limit again: the file may have grown since it was looked at.
  auto text = read_small_file(manifest_path, kMaxManifestBytes);
  if (!text)
    return std::nullopt;
  const auto manifest = nlohmann::json::parse(*text, nullptr, false);
  if (manifest.is_discarded())
    return std::nullopt;
  auto previous_version = check_manifest(manifest);
  if (!previous_version)
    return std::nullopt;

  // A missing or unusable count starts at 1. With a maximum of 3, stored counts of 1 and 2 become
  // 2 and 3, and a stored 3 was refused above. Written before the export is returned, so a start
  // that dies during the import still uses up its attempt.
  state["attempts"] = attempts ? *attempts + 1 : 1;
  write_migration_state(*app_data, state);
  return PendingMigration{export_folder, std::move(*text), std::move(*previous_version)};
}

}  // namespace vantor
