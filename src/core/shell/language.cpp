/*
 * Saves the chosen language as a small JSON file, turning unknown codes away before any folder is
 * touched, and hands out the version constant.
 */
#include "core/shell/language.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/app_identity.hpp"
#include "core/text/json_text.hpp"

namespace vantor {

bool is_known_language(std::string_view code) {
  return code == "ko" || code == "en";
}

bool write_language_file(Folders& folders, std::string_view code) {
  if (!is_known_language(code))
    return false;
  const auto folder = folders.app_data_folder();
  if (!folder)
    return false;
  // The error is dropped because a folder that could not be made shows up as a failed open below.
  std::error_code ignored;
  std::filesystem::create_directories(*folder, ignored);

  const std::string text = compact_json(nlohmann::json{{"lang", std::string(code)}});
  std::ofstream file(*folder / kLanguageFileName, std::ios::binary | std::ios::trunc);
  if (!file)
    return false;
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes buffered bytes, so a late write error still reaches the fail() check.
  file.close();
  return !file.fail();
}

std::string_view program_version() {
  return kAppVersion;
}

}  // namespace vantor
