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
  // Reads the whole regular file at `relative` beneath `folder`, for files in a folder that
  // someone else may change meanwhile: no link swapped in between a check and the read can
  // make it read another file.
  //
  // `folder` is the anchor and is opened as named (links in its own path are followed).
  // `relative` is resolved inside it, one component after the other, and no symbolic link is
  // followed on the way or at its end: every component but the last must be a real folder,
  // the last a regular file. The file is opened without blocking (a FIFO never holds the
  // caller) and read as one snapshot of the size it had when opened. Errors:
  //   - `relative` empty, absolute, or with a "." or ".." component: invalid_argument,
  //     before anything is opened;
  //   - a symbolic link as any component of `relative`: too_many_symbolic_link_levels;
  //   - a missing component: no_such_file_or_directory; a component before the last that
  //     is not a folder: not_a_directory;
  //   - the last component not a regular file (a folder, FIFO, device or socket):
  //     is_a_directory;
  //   - a file larger than `max_size` bytes: file_too_large, without reading it;
  //   - where the platform cannot open files this way: not_supported (the default);
  //   - anything else the system reports.
  virtual std::expected<SharedBytes, std::error_code> read_beneath(
      const std::filesystem::path& folder, const std::filesystem::path& relative,
      std::uint64_t max_size) {
    (void)folder;
    (void)relative;
    (void)max_size;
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
