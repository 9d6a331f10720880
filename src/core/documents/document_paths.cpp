/*
 * Turns path text into the forms the rest of the code works with: a display name, an extension
 * check, a resolved path, a comparison key and finally the file's bytes. Command lines are
 * filtered into candidate paths first, with names alone deciding, so no file is touched until
 * resolve_path or read_document asks the FileSystem port. A path is resolved before its key is
 * built, because the key compares text only. The functions keep no state between calls and report
 * failure through their results.
 */
#include "core/documents/document_paths.hpp"

#include <algorithm>
#include <system_error>

#include "core/text/path_text.hpp"
#include "core/text/utf8.hpp"

namespace vantor {
namespace {

// The last component of a path the way a user reads it: trailing slashes and "."
// components ignored, nothing for a root, "." or "..".
std::string_view final_component(std::string_view path) {
  // Removing one kind of ending can uncover the other, so both are retried until neither applies:
  // "/a/b.pdf/./" loses its slash, then "/.", and leaves "/a/b.pdf". A lone "/" is kept by the
  // size check and gives an empty component below.
  for (;;) {
    while (path.size() > 1 && path.back() == '/')
      path.remove_suffix(1);
    if (path.size() >= 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  const auto slash = path.rfind('/');
  std::string_view component = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (component == "." || component == "..")
    return {};
  return component;
}

// Changes A to Z only and leaves other bytes alone, so the result depends on no locale and is
// enough for comparing with the ASCII extension list.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_supported_name(std::string_view component) {
  // The last dot counts: "a.pdf.txt" is judged by "txt", while a bare ".pdf" passes as "pdf".
  const auto dot = component.rfind('.');
  if (dot == std::string_view::npos)
    return false;
  // Every supported extension is ASCII, so bytes that are not UTF-8 can never match.
  return std::ranges::find(kSupportedExtensions, ascii_lower(component.substr(dot + 1))) !=
         kSupportedExtensions.end();
}

}  // namespace

std::string file_name_text(const std::filesystem::path& path) {
  return repair_utf8(final_component(generic_path_text(path)));
}

bool has_supported_extension(const std::filesystem::path& path) {
  return is_supported_name(final_component(generic_path_text(path)));
}

std::filesystem::path resolve_path(FileSystem& files, const std::filesystem::path& path) {
  std::filesystem::path resolved = path;
  if (auto canonical = files.canonical(path)) {
    resolved = std::move(*canonical);
  } else {
    // A path that cannot be made canonical, such as a save target that does not exist yet, still
    // gets an absolute form; the error_code overload keeps a failure here from throwing.
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    if (!error)
      resolved = std::move(absolute);
  }
  const std::string text = path_text(resolved);
  // "\\?\C:\a.pdf" becomes "C:\a.pdf". Cutting the same four characters from a UNC form would
  // leave "UNC\server\...", which is a relative path.
  if (text.starts_with("\\\\?\\") && !text.starts_with("\\\\?\\UNC\\"))
    return path_from_text(std::string_view(text).substr(4));
  return resolved;
}

std::string path_key(FileSystem& files, TextCase& text_case, const std::filesystem::path& path) {
  return key_of_resolved(files, text_case, resolve_path(files, path));
}

std::string key_of_resolved(FileSystem& files, TextCase& text_case,
                            const std::filesystem::path& resolved) {
  // The key is for comparing, not for opening: repair and lower-casing may both change the name's
  // bytes.
  std::string key = repair_utf8(path_text(resolved));
  if (files.names_ignore_case())
    key = text_case.lower(key);
  return key;
}

std::string random_hex(SecureRandom& random, std::size_t byte_count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::vector<std::byte> bytes(byte_count);
  random.fill(bytes);
  std::string out;
  out.reserve(byte_count * 2);
  for (auto b : bytes) {
    const auto value = std::to_integer<unsigned>(b);
    // High half first, so the byte 0x3F gives "3f" and leading zeros are kept.
    out += kDigits[value >> 4];
    out += kDigits[value & 0xF];
  }
  return out;
}

std::vector<std::string> document_candidates(const std::vector<std::string>& arguments,
                                             const std::optional<std::string>& working_directory) {
  std::vector<std::string> paths;
  for (const auto& argument : arguments) {
    // A leading dash marks an option, so a document called "-a.pdf" is picked up only when written
    // as "./-a.pdf".
    if (argument.empty() || argument.front() == '-')
      continue;
    const std::filesystem::path path = path_from_text(argument);
    if (!has_supported_extension(path))
      continue;
    // With "/home/u" as working directory, "a.pdf" becomes "/home/u/a.pdf". Without one it stays
    // relative, and open_paths later counts it as failed.
    if (working_directory && !path.is_absolute()) {
      paths.push_back(path_text(path_from_text(*working_directory) / path));
    } else {
      paths.push_back(argument);
    }
  }
  return paths;
}

std::vector<std::string> candidates(const std::vector<std::string>& command_line,
                                    const std::optional<std::string>& working_directory) {
  if (command_line.empty())
    return {};
  // The program's own path is not a document, even when it happens to look like one.
  return document_candidates({command_line.begin() + 1, command_line.end()}, working_directory);
}

std::expected<Document, std::string> read_document(FileSystem& files,
                                                   const std::filesystem::path& path) {
  auto status = files.status(path);
  if (!status)
    return std::unexpected("unreadable");
  if (!status->regular)
    return std::unexpected("not-file");
  // Checked before reading so that an oversized file is not loaded into memory; a file of exactly
  // the limit is accepted.
  if (status->size > kDocumentSizeLimit)
    return std::unexpected("too-large");
  auto bytes = files.read_all(path);
  if (!bytes)
    return std::unexpected("unreadable");
  // The file may have grown between the two looks; the limit holds for what was read.
  if ((*bytes)->size() > kDocumentSizeLimit)
    return std::unexpected("too-large");
  return Document{file_name_text(path), std::move(*bytes)};
}

}  // namespace vantor
