/*
 * Remembers the running version between program starts in a small JSON file, reading the old value
 * before the file is emptied for writing, and separately asks the active window's page to show its
 * notes.
 */
#include "core/update/whats_new.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/shell/language.hpp"

namespace vantor {

namespace {
constexpr const char* kLastRunFileName = "last-run-version.json";
}

std::optional<std::string> record_last_run(Folders& folders) {
  const std::string running(program_version());
  const auto folder = folders.app_data_folder();
  if (!folder)
    return std::nullopt;

  std::optional<std::string> previous;
  if (std::ifstream file(*folder / kLastRunFileName, std::ios::binary); file) {
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // With exceptions off, damaged text gives a discarded value, which is not an object, so it
    // counts as no earlier version and the file is rewritten below.
    const auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (document.is_object()) {
      if (const auto version = document.find("version");
          version != document.end() && version->is_string()) {
        previous = version->get<std::string>();
      }
    }
  }

  // Failures to write are ignored: the next start sees the old file and tells again.
  std::error_code ignored;
  std::filesystem::create_directories(*folder, ignored);
  if (std::ofstream file(*folder / kLastRunFileName, std::ios::binary | std::ios::trunc); file) {
    file << compact_json(nlohmann::json{{"version", running}}) << '\n';
  }

  // Only inequality is tested, so going back to an older version is told as well; a first run has
  // no earlier value and answers nothing.
  if (previous && *previous != running)
    return previous;
  return std::nullopt;
}

void show_all_whats_new(Windows& windows, Messenger& messenger) {
  if (const auto label = windows.active_window())
    messenger.push(*label, "whatsnew", nlohmann::json{{"all", true}});
}

}  // namespace vantor
