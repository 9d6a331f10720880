#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>

#include "core/ports/file_system.hpp"

namespace vantor {

// Document bytes in a sealed memory file (memfd): neither its size nor its content can
// change any more, so the shell keeps exactly one copy and the transport can hand the
// descriptor to the web process instead of copying the bytes again.
//
// Threads: any. view() maps the file on first use, once, under a once-flag.
class MemfdBytes final : public Bytes {
 public:
  // Takes ownership of `fd`, a memfd sealed against shrinking, growing and writing,
  // whose size is `size`.
  MemfdBytes(int fd, std::uint64_t size);
  ~MemfdBytes() override;
  MemfdBytes(const MemfdBytes&) = delete;
  MemfdBytes& operator=(const MemfdBytes&) = delete;

  std::uint64_t size() const override { return size_; }
  // Read-only private mapping; throws std::system_error when the mapping fails.
  std::span<const std::byte> view() const override;
  int native_handle() const override { return fd_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::uint64_t size_;
  mutable std::once_flag mapped_;
  mutable const std::byte* data_ = nullptr;
};

// Bytes that arrive piece by piece, whose total is known only at their end (a download),
// gathered in a memfd that grows page by page: nothing is ever copied to make room, so
// the bytes are held once, at their size and no more. `finish` seals them.
//
// Threads: one at a time.
class GrowingMemfd {
 public:
  static std::expected<GrowingMemfd, std::error_code> create();
  GrowingMemfd(GrowingMemfd&& other) noexcept;
  GrowingMemfd& operator=(GrowingMemfd&&) = delete;
  GrowingMemfd(const GrowingMemfd&) = delete;
  ~GrowingMemfd();

  std::error_code append(std::span<const std::byte> bytes);
  std::uint64_t size() const { return size_; }
  // Seals what arrived; the object is empty afterwards.
  std::expected<std::shared_ptr<MemfdBytes>, std::error_code> finish();

 private:
  explicit GrowingMemfd(int fd) : fd_(fd) {}
  int fd_;
  std::uint64_t size_ = 0;
};

// A sealed memfd holding a copy of `bytes`, for answers that do not come from a file.
std::expected<std::shared_ptr<MemfdBytes>, std::error_code> memfd_bytes_copy(
    std::span<const std::byte> bytes);

// A sealed memfd with a copy of the first `size` bytes of the file `in` (fewer when it ends
// sooner), holes left as holes.
std::expected<std::shared_ptr<MemfdBytes>, std::error_code> memfd_bytes_of_file(int in,
                                                                                std::uint64_t size);

// Files through POSIX calls: exclusive creation, writes that survive short writes and
// signals, fsync of files and folders, and whole-file reads: a large file is kept under a read
// lease and copied only when someone is about to change it, a small one (or one that cannot
// be leased) is copied at once into a sealed memfd, skipping the holes of sparse files.
//
// Threads: any; no method touches shared state.
class PosixFileSystem final : public FileSystem {
 public:
  std::expected<FileStatus, std::error_code> status(const std::filesystem::path& path) override;
  std::expected<SharedBytes, std::error_code> read_all(const std::filesystem::path& path) override;
  // openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS; on kernels without it (or where a
  // sandbox refuses it) a walk from the folder, one O_NOFOLLOW component at a time.
  std::expected<SharedBytes, std::error_code> read_beneath(const std::filesystem::path& folder,
                                                           const std::filesystem::path& relative,
                                                           std::uint64_t max_size) override;
  std::expected<std::unique_ptr<OutputFile>, std::error_code> create_new(
      const std::filesystem::path& path) override;
  std::expected<std::unique_ptr<OutputFile>, std::error_code> create_private(
      const std::filesystem::path& path) override;
  std::error_code rename_replace(const std::filesystem::path& from,
                                 const std::filesystem::path& to) override;
  std::expected<std::unique_ptr<OutputFile>, std::error_code> create_unnamed(
      const std::filesystem::path& folder, bool owner_only) override;
  std::error_code sync_folder(const std::filesystem::path& folder) override;
  std::error_code remove(const std::filesystem::path& path) override;
};

}  // namespace vantor
