#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ports/bytes.hpp"
#include "core/ports/environment.hpp"
#include "core/ports/file_system.hpp"
#include "core/ports/text_case.hpp"

namespace vantor {

inline constexpr std::array<std::string_view, 7> kSupportedExtensions = {
    "hwp", "hwpx", "docx", "odt", "xlsx", "pdf", "pptx"};
inline constexpr std::uint64_t kDocumentSizeLimit = 1073741824;  // 1 GiB

// The final component of a path as text, invalid UTF-8 replaced by U+FFFD.
std::string file_name_text(const std::filesystem::path& path);
bool has_supported_extension(const std::filesystem::path& path);
// Canonical when possible, else absolute, else as given; without the extended-length
// prefix \\?\ (but a UNC path keeps its \\?\UNC\ form), so one file has one spelling.
std::filesystem::path resolve_path(FileSystem& files, const std::filesystem::path& path);
// Equal for two paths exactly when they name the same file as far as names tell: the
// resolved path as text, lower-cased where the file system ignores letter case.
std::string path_key(FileSystem& files, TextCase& text_case, const std::filesystem::path& path);
// The same for a path resolved already (no trip to the file system).
std::string key_of_resolved(FileSystem& files, TextCase& text_case,
                            const std::filesystem::path& resolved);
// 2 * n lower-case hex digits from n secure random bytes.
std::string random_hex(SecureRandom& random, std::size_t byte_count);

// Command-line arguments (after the program path) that name supported documents; a
// relative one is joined to `working_directory` when given. `arguments` holds only the
// arguments after the program path.
std::vector<std::string> document_candidates(const std::vector<std::string>& arguments,
                                             const std::optional<std::string>& working_directory);

// The same for a whole command line, whose first entry is the program path: used by
// start-up and by second launches alike.
std::vector<std::string> candidates(const std::vector<std::string>& command_line,
                                    const std::optional<std::string>& working_directory);

struct Document {
  std::string name;
  SharedBytes bytes;
};

// The whole file, under the size limit. Reasons: "unreadable", "not-file", "too-large".
std::expected<Document, std::string> read_document(FileSystem& files,
                                                   const std::filesystem::path& path);

}  // namespace vantor
