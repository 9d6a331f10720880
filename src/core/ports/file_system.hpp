#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/ports/bytes.hpp"

namespace vantor {

// Who may read and write a file, as a save carries it from a document to its new content:
// on POSIX the permission bits and the group. The core only hands it from one file to
// another.
struct FilePermissions {
  std::uint32_t mode = 0;
  std::uint32_t group = 0;
};

struct FileStatus {
  bool regular = false;
  bool directory = false;
  std::uint64_t size = 0;
  // The current user may write the file (its permissions allow it).
  bool writable = true;
  FilePermissions permissions;
};

// A file being written; closed (without flushing) when destroyed.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  // Gives the file these permissions: the group where the user may give it (else the
  // group's rights shrink to everybody's, so nobody gains access), then the mode.
  virtual std::error_code set_permissions(const FilePermissions& permissions) = 0;
  // Writes every byte, retrying short writes.
  virtual std::error_code write_all(const Bytes& bytes) = 0;
  // Flushes the file's data to the disk.
  virtual std::error_code sync() = 0;
  virtual std::error_code close() = 0;
  // Platform-specific and opaque to the core: a handle another process can be given to
  // write the file's bytes itself (on Linux a file descriptor, owned by this object), or
  // -1 when there is none.
  virtual int native_handle() const { return -1; }
  // Gives a file made by `FileSystem::create_unnamed` its name, in the folder it was made
  // in; fails with file_exists when the name is taken. Not supported by other files.
  virtual std::error_code name_as(const std::filesystem::path& path) {
    (void)path;
    return std::make_error_code(std::errc::not_supported);
  }
};

// The file operations that durable saving and document reading need beyond the
// standard library: exclusive creation, flushing to disk, folder sync, and document
// bytes that can be handed to the web process without a second copy.
//
// Threads: any; no method touches shared state.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The path canonicalized: absolute, links followed, "." and ".." removed; an error when
  // it does not lead to an existing file. The platform's long-path forms may be kept.
  virtual std::expected<std::filesystem::path, std::error_code> canonical(
      const std::filesystem::path& path) {
    std::error_code error;
    auto result = std::filesystem::canonical(path, error);
    if (error)
      return std::unexpected(error);
    return result;
  }
  // Whether two names that differ only in letter case name the same file.
  virtual bool names_ignore_case() const { return false; }
  // Follows links. An error when the path's metadata cannot be read.
  virtual std::expected<FileStatus, std::error_code> status(const std::filesystem::path& path) = 0;
  // Reads the whole regular file (its current content, as one snapshot).
  virtual std::expected<SharedBytes, std::error_code> read_all(
      const std::filesystem::path& path) = 0;
  // Creates a new file for writing, with the permissions a new file usually gets; fails
  // with file_exists when something is there.
  virtual std::expected<std::unique_ptr<OutputFile>, std::error_code> create_new(
      const std::filesystem::path& path) = 0;
  // The same, but only its owner may read or write the file.
  virtual std::expected<std::unique_ptr<OutputFile>, std::error_code> create_private(
      const std::filesystem::path& path) = 0;
  // A new file in `folder` that has no name until `OutputFile::name_as` gives it one, so a
  // crash or a failure before then leaves nothing behind; only its owner may use it when
  // `owner_only`, else it gets what a new file usually gets. Fails with not_supported where
  // the folder's file system or the platform has no such files.
  virtual std::expected<std::unique_ptr<OutputFile>, std::error_code> create_unnamed(
      const std::filesystem::path& folder, bool owner_only) {
    (void)folder;
    (void)owner_only;
    return std::unexpected(std::make_error_code(std::errc::not_supported));
  }
  // Renames over an existing target in one step.
  virtual std::error_code rename_replace(const std::filesystem::path& from,
                                         const std::filesystem::path& to) = 0;
  // Flushes a folder's entries, so a rename inside it survives a power cut.
  virtual std::error_code sync_folder(const std::filesystem::path& folder) = 0;
  virtual std::error_code remove(const std::filesystem::path& path) = 0;
};

}  // namespace vantor
