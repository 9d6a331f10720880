#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantor {

// Paths as the shell's UTF-8 texts and back. A path keeps the platform's own units inside
// (bytes on Linux, UTF-16 on Windows, where the standard library would otherwise convert
// through the ANSI code page and lose every character outside it). Never throws: bytes
// that are not UTF-8 stay as they are on Linux, and become U+FFFD where the platform needs
// Unicode, as do unpaired surrogates of a Windows name. Threads: any; pure functions.

std::string path_text(const std::filesystem::path& path);
// With '/' between components on every platform.
std::string generic_path_text(const std::filesystem::path& path);
std::filesystem::path path_from_text(std::string_view text);

}  // namespace vantor
