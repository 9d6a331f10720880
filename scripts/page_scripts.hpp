#pragma once

#include <string_view>

namespace vantor::page_scripts {

// The texts of scripts/*.js, embedded at build time.
extern const std::string_view bridge;
extern const std::string_view compat;
extern const std::string_view import;

}  // namespace vantor::page_scripts
