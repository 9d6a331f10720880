#pragma once

#include <string_view>

#include "core/ports/environment.hpp"

namespace vantor {

inline constexpr std::string_view kLanguageFileName = "language.json";

// The interface languages the web office offers; the codes are exact and lower case.
bool is_known_language(std::string_view code);

// Replaces language.json in the app data folder with {"lang":"<code>"}, creating the
// folder first. Only known codes are written. True when the whole file was written;
// the page is never told either way, and the program never reads the file back.
//
// Threads: any; the caller runs it on the UI thread, which the small write allows.
bool write_language_file(Folders& folders, std::string_view code);

// The version the page is told, as three decimal numbers.
std::string_view program_version();

}  // namespace vantor
