/*
 * Reads the update settings from the resource folder and decides whether updates are switched off
 * by the command line or the environment.
 */
#include "core/update/update_config.hpp"

#include <fstream>
#include <iterator>

namespace vantor {

std::optional<UpdateSettings> load_update_config(Folders& folders) {
  const auto resources = folders.resource_folder();
  if (!resources)
    return std::nullopt;
  std::ifstream file(*resources / "extra" / "update.json", std::ios::binary);
  if (!file)
    return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // fails the next test.
  auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object())
    return std::nullopt;
  const auto url = document.find("url");
  const auto pubkey = document.find("pubkey");
  if (url == document.end() || !url->is_string() || pubkey == document.end() ||
      !pubkey->is_string()) {
    return std::nullopt;
  }
  // Braced initializers run left to right, so both strings are copied out before the document they
  // point into is moved.
  return UpdateSettings{url->get<std::string>(), pubkey->get<std::string>(), std::move(document)};
}

bool updates_switched_off(
    const std::vector<std::string>& command_line,
    const std::function<std::optional<std::string>(const char*)>& environment) {
  for (const auto& argument : command_line) {
    if (argument == "--no-update-check")
      return true;
  }
  const auto value = environment("VANTOR_OFFICE_DISABLE_UPDATE");
  return value && *value == "1";
}

}  // namespace vantor
