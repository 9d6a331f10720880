#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/auth/sign_in_state.hpp"

namespace vantor {

inline constexpr std::string_view kLoginConfigFolder = "extra";
inline constexpr std::string_view kLoginConfigFileName = "login.json";

// Reads extra/login.json beside the program. Every defect gives nothing, silently:
// sign-in is then unavailable for the run.
std::optional<LoginConfig> load_login_config(const std::filesystem::path& resource_folder);

// The same rules applied to the file's text.
std::optional<LoginConfig> parse_login_config(std::string_view text);

}  // namespace vantor
