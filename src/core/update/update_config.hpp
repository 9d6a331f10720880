#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ports/environment.hpp"

namespace vantor {

// The release service and the key that signs its packages, from extra/update.json.
struct UpdateSettings {
  std::string url;     // may hold the {{...}} placeholders
  std::string pubkey;  // base64 of the two-line public key text
  nlohmann::json document;
};

// Nothing for a missing, unreadable or malformed file, or one whose `url` or `pubkey` is
// not a string: updates are then off, silently.
std::optional<UpdateSettings> load_update_config(Folders& folders);

// The switch "--no-update-check" anywhere on the command line (exactly), else the
// variable VANTOR_OFFICE_DISABLE_UPDATE set to exactly "1".
bool updates_switched_off(
    const std::vector<std::string>& command_line,
    const std::function<std::optional<std::string>(const char*)>& environment);

}  // namespace vantor
