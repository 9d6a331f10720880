#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace vantor {

// The path as Windows' file functions are given it, or why it names no file the user could
// mean. Refused with invalid_argument, whatever the form (even `\\?\`, under which Windows
// would take them literally, since the core strips that prefix again and the name would then
// mean something else): a component with an alternate data stream ("a.docx:evil") or another
// character Windows forbids in names, one that ends in a dot or a space (Windows would
// silently drop them and name another file), and a reserved device name with or without an
// extension ("CON", "nul.docx"), which outside `\\?\` names the device, not a file. The
// device namespace (`\\.\`) is refused as a whole. An empty path is missing.
//
// A full path of 248 units or more (the limit of Windows' short forms, less the room for a
// file name in a folder) is given the extended-length form `\\?\` (or `\\?\UNC\` for a
// share), made absolute and normalised first because that form is taken literally. A path
// longer than Windows' limit of 32,767 units in that form is refused (filename_too_long).
//
// Threads: any. Reads the process's current folder for a relative path.
std::expected<std::wstring, std::error_code> win32_path(const std::filesystem::path& path);

}  // namespace vantor
