#pragma once

#include <expected>
#include <memory>
#include <system_error>

#include "core/ports/file_system.hpp"

namespace vantor {

// Files through Win32 calls, every path first checked and converted by win32_path (long
// paths in the `\\?\` form; streams, device names and names Windows would alter refused).
//
// - Names ignore letter case, as Windows compares them.
// - A document is read whole into memory as one snapshot, opened with read, write and delete
//   sharing so the user's file is never locked against the program that made it.
// - A file's permissions, as a save carries them from a document to its new content, are
//   its read-only attribute: FilePermissions::mode holds FILE_ATTRIBUTE_READONLY or 0, and a
//   file with it reports itself not writable.
// - New files get the folder's inherited access; private ones only the current user's.
// - The replacing rename is one MoveFileExW with write-through (see rename_replace).
//
// Threads: any; no method touches shared state.
class Win32FileSystem final : public FileSystem {
 public:
  std::expected<std::filesystem::path, std::error_code> canonical(
      const std::filesystem::path& path) override;
  bool names_ignore_case() const override { return true; }
  std::expected<FileStatus, std::error_code> status(const std::filesystem::path& path) override;
  std::expected<SharedBytes, std::error_code> read_all(const std::filesystem::path& path) override;
  // Every folder on the way is held open without delete sharing until the read is done, and
  // each component is opened as itself: reparse points (symbolic links, junctions) count as
  // links.
  std::expected<SharedBytes, std::error_code> read_beneath(const std::filesystem::path& folder,
                                                           const std::filesystem::path& relative,
                                                           std::uint64_t max_size) override;
  std::expected<std::unique_ptr<OutputFile>, std::error_code> create_new(
      const std::filesystem::path& path) override;
  std::expected<std::unique_ptr<OutputFile>, std::error_code> create_private(
      const std::filesystem::path& path) override;
  std::error_code rename_replace(const std::filesystem::path& from,
                                 const std::filesystem::path& to) override;
  std::error_code sync_folder(const std::filesystem::path& folder) override;
  std::error_code remove(const std::filesystem::path& path) override;
};

}  // namespace vantor
