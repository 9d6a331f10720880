#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "core/ports/bytes.hpp"
#include "core/ports/environment.hpp"
#include "core/ports/file_system.hpp"
#include "core/ports/text_case.hpp"

namespace vantor {

// Writes through a flushed temporary file in the target's folder (named only once it is
// flushed, where the platform allows), renamed over the target in one step; the folder is
// flushed too. Over an existing target the temporary
// file is private from its creation and has the target's permissions before its first
// byte. On failure the target is untouched and the temporary file removed.
std::error_code write_atomically(FileSystem& files, SecureRandom& random,
                                 const std::filesystem::path& target, const Bytes& bytes);

// "ENOENT", "EACCES", "EEXIST" or "write-failed".
std::string reason_for(std::error_code error);

// ".docx" style, Unicode lower-cased; empty when the name has none.
std::string extension_key(TextCase& text_case, std::string_view name);
// The text after the last slash or backslash.
std::string last_component(std::string_view name);
// The save dialog's proposed name: unsafe characters replaced, at most 160 characters,
// "document" when empty.
std::string suggested_save_name(std::string_view x_name);

}  // namespace vantor
