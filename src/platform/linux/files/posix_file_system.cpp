#include "platform/linux/files/posix_file_system.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/linux/files/leased_file_bytes.hpp"

namespace vantor {
namespace {

// One system call moves at most this much, well below what the kernel accepts.
constexpr std::uint64_t kChunk = 1U << 30;
constexpr unsigned kImmutableSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
// Documents from this size on are kept under a lease instead of being copied when opened.
// Below it a copy costs well under a millisecond, and nobody's file is held for it.
constexpr std::uint64_t kLeaseFrom = std::uint64_t{1} << 20;

std::error_code last_error() {
  return {errno, std::system_category()};
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0)
        ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Copies `length` bytes from `in` at `in_offset` to `out` at `out_offset`, in the
// kernel when it can: copy_file_range, else sendfile (which refuses fewer pairs of file
// systems), else read and write. Returns how many bytes were copied, fewer than asked
// only when `in` ended early.
std::expected<std::uint64_t, std::error_code> copy_range(int in, std::uint64_t in_offset, int out,
                                                         std::uint64_t out_offset,
                                                         std::uint64_t length) {
  enum class Method { copy_file_range, sendfile, read_write };
  Method method = Method::copy_file_range;
  auto source = static_cast<loff_t>(in_offset);
  auto destination = static_cast<loff_t>(out_offset);
  std::uint64_t left = length;
  std::vector<char> buffer;

  while (left > 0) {
    const auto chunk = static_cast<std::size_t>(std::min(left, kChunk));
    ssize_t moved = -1;
    switch (method) {
      case Method::copy_file_range:
        moved = ::copy_file_range(in, &source, out, &destination, chunk, 0);
        if (moved < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                          errno == EOPNOTSUPP || errno == EBADF)) {
          method = Method::sendfile;
          continue;
        }
        break;
      case Method::sendfile:
        // sendfile writes at the output's file position.
        if (::lseek(out, destination, SEEK_SET) < 0)
          return std::unexpected(last_error());
        moved = ::sendfile(out, in, &source, chunk);
        if (moved < 0 && (errno == EINVAL || errno == ENOSYS)) {
          method = Method::read_write;
          continue;
        }
        if (moved > 0)
          destination += moved;
        break;
      case Method::read_write: {
        buffer.resize(std::min<std::size_t>(chunk, 1U << 20));
        moved = ::pread(in, buffer.data(), buffer.size(), source);
        if (moved > 0) {
          for (ssize_t done = 0; done < moved;) {
            const ssize_t written = ::pwrite(out, buffer.data() + done,
                                             static_cast<std::size_t>(moved - done), destination);
            if (written < 0) {
              if (errno == EINTR)
                continue;
              return std::unexpected(last_error());
            }
            done += written;
            destination += written;
          }
          source += moved;
        }
        break;
      }
    }
    if (moved < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(last_error());
    }
    if (moved == 0)
      break;  // the input ended early
    left -= static_cast<std::uint64_t>(moved);
  }
  return length - left;
}

std::error_code write_span(int out, std::uint64_t offset, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), kChunk));
    const ssize_t written = ::pwrite(out, bytes.data(), chunk, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return last_error();
    }
    // A write that stored nothing without an error would loop forever.
    if (written == 0)
      return std::make_error_code(std::errc::io_error);
    bytes = bytes.subspan(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return {};
}

// Copies the data regions of the first `size` bytes of `in` into `out` (already `size`
// bytes long), leaving holes as holes so a sparse file costs no memory. Returns where
// the input ended, which is before `size` when the file shrank meanwhile.
std::expected<std::uint64_t, std::error_code> copy_data_regions(int in, int out,
                                                                std::uint64_t size) {
  std::uint64_t offset = 0;
  while (offset < size) {
    std::uint64_t data = offset;
    std::uint64_t hole = size;
    const off_t found = ::lseek(in, static_cast<off_t>(offset), SEEK_DATA);
    if (found < 0) {
      if (errno == ENXIO)
        break;  // only a hole (or the end) is left
      if (errno != EINVAL && errno != EOPNOTSUPP)
        return std::unexpected(last_error());
      // The file system cannot tell holes: copy everything.
    } else {
      data = static_cast<std::uint64_t>(found);
      const off_t hole_at = ::lseek(in, found, SEEK_HOLE);
      if (hole_at >= 0)
        hole = static_cast<std::uint64_t>(hole_at);
    }
    if (data >= size)
      break;
    const std::uint64_t end = std::min(hole, size);
    auto copied = copy_range(in, data, out, data, end - data);
    if (!copied)
      return std::unexpected(copied.error());
    if (*copied < end - data)
      return data + *copied;
    offset = end;
  }
  struct stat after {};
  if (::fstat(in, &after) != 0)
    return std::unexpected(last_error());
  return std::min(size, static_cast<std::uint64_t>(after.st_size));
}

std::error_code add_immutable_seals(int fd) {
  if (::fcntl(fd, F_ADD_SEALS, kImmutableSeals | F_SEAL_SEAL) != 0)
    return last_error();
  return {};
}

int new_memfd() {
  return ::memfd_create("vantor-document", MFD_CLOEXEC | MFD_ALLOW_SEALING);
}

bool in_group(gid_t group) {
  if (group == ::getegid())
    return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0)
    return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int filled = ::getgroups(count, groups.data());
  return filled > 0 &&
         std::find(groups.begin(), groups.begin() + filled, group) != groups.begin() + filled;
}

// Whether the file's permission bits let the current user write it. The superuser may
// write anything, so for it only a file without any write bit counts as read-only: that
// is the user's own way of marking a document read-only.
bool writable_by_user(const struct stat& info) {
  const uid_t user = ::geteuid();
  if (user == 0)
    return (info.st_mode & 0222) != 0;
  if (info.st_uid == user)
    return (info.st_mode & S_IWUSR) != 0;
  if (in_group(info.st_gid))
    return (info.st_mode & S_IWGRP) != 0;
  return (info.st_mode & S_IWOTH) != 0;
}

// Threads: the one that created the file; not shared.
class PosixOutputFile final : public OutputFile {
 public:
  explicit PosixOutputFile(int fd, bool unnamed = false) : fd_(fd), unnamed_(unnamed) {}
  ~PosixOutputFile() override {
    if (fd_ >= 0)
      ::close(fd_);
  }

  // Through the descriptor, so nothing put in the file's place by name is changed.
  std::error_code set_permissions(const FilePermissions& permissions) override {
    struct stat own {};
    if (::fstat(fd_, &own) != 0)
      return last_error();
    mode_t mode = permissions.mode & 0777;
    const auto group = static_cast<gid_t>(permissions.group);
    if (own.st_gid != group && ::fchown(fd_, static_cast<uid_t>(-1), group) != 0) {
      if (errno != EPERM)
        return last_error();
      // The user may not give the file the document's group, so the group it has instead
      // gets no more than everybody gets: the group's rights were meant for other people.
      mode = (mode & ~static_cast<mode_t>(070)) | ((mode & 07) << 3);
    }
    if (::fchmod(fd_, mode) != 0)
      return last_error();
    return {};
  }

  std::error_code write_all(const Bytes& bytes) override {
    const std::uint64_t size = bytes.size();
    if (const int source = bytes.native_handle(); source >= 0) {
      auto copied = copy_range(source, 0, fd_, position_, size);
      if (!copied)
        return copied.error();
      // A source that ends before its own size was changed behind our back.
      if (*copied != size)
        return std::make_error_code(std::errc::io_error);
    } else if (auto error = write_span(fd_, position_, bytes.view())) {
      return error;
    }
    position_ += size;
    return {};
  }

  std::error_code sync() override {
    while (::fsync(fd_) != 0) {
      if (errno != EINTR)
        return last_error();
    }
    return {};
  }

  int native_handle() const override { return fd_; }

  // An O_TMPFILE file is linked through its /proc entry: linkat with AT_EMPTY_PATH needs a
  // capability users lack. It never replaces: a taken name fails with EEXIST.
  std::error_code name_as(const std::filesystem::path& path) override {
    if (!unnamed_)
      return std::make_error_code(std::errc::not_supported);
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
      return last_error();
    unnamed_ = false;
    return {};
  }

  std::error_code close() override {
    // Never retried: after close the descriptor is gone even when an error is reported.
    const int result = ::close(std::exchange(fd_, -1));
    if (result != 0 && errno != EINTR)
      return last_error();
    return {};
  }

 private:
  int fd_;
  bool unnamed_;
  std::uint64_t position_ = 0;
};

// Opens `relative` (plain components only) beneath the folder `anchor` for reading without
// blocking, following no symbolic link on the way or at the end: -1 with errno when that
// fails (ELOOP for a link). openat2 does it in one step where the kernel has it (Linux 5.6
// on); elsewhere, or where a sandbox refuses that call, one component at a time, each
// opened with O_NOFOLLOW from the folder opened before it, so that nothing can be swapped
// in between the steps.
int open_beneath(int anchor, const std::filesystem::path& relative) {
  constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  open_how how{};
  how.flags = kReadFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long opened = ::syscall(SYS_openat2, anchor, relative.c_str(), &how, sizeof how);
  if (opened >= 0 || (errno != ENOSYS && errno != EPERM))
    return static_cast<int>(opened);

  UniqueFd folder(::fcntl(anchor, F_DUPFD_CLOEXEC, 0));
  if (!folder)
    return -1;
  std::vector<std::filesystem::path> parts(relative.begin(), relative.end());
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(::openat(folder.get(), parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next)
      return -1;
    struct stat info {};
    if (::fstat(next.get(), &info) != 0)
      return -1;
    if (!S_ISDIR(info.st_mode)) {
      errno = S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR;
      return -1;
    }
    folder = std::move(next);
  }
  return ::openat(folder.get(), parts.back().c_str(), kReadFlags | O_NOFOLLOW);
}

// The bytes of the regular file `in` as one snapshot of its first `size` bytes. A large file
// is not copied at all while a lease keeps everybody else from changing it; the copy is made
// only if someone is about to. A small one is copied at once.
std::expected<SharedBytes, std::error_code> snapshot_of(UniqueFd in, std::uint64_t size) {
  // Back to ordinary blocking reads, in case a file system in user space passes the flag
  // on to its reads.
  if (const int flags = ::fcntl(in.get(), F_GETFL); flags >= 0)
    ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);
  if (size >= kLeaseFrom) {
    if (auto leased = LeasedFileBytes::take(in.get())) {
      in.release();
      return leased;
    }
  }
  auto copy = memfd_bytes_of_file(in.get(), size);
  if (!copy)
    return std::unexpected(copy.error());
  return *copy;
}

}  // namespace

MemfdBytes::MemfdBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

MemfdBytes::~MemfdBytes() {
  if (data_ != nullptr)
    ::munmap(const_cast<std::byte*>(data_), size_);
  if (fd_ >= 0)
    ::close(fd_);
}

std::span<const std::byte> MemfdBytes::view() const {
  if (size_ == 0)
    return {};
  std::call_once(mapped_, [this] {
    // Private, because a shared mapping of a write-sealed memfd is refused by kernels
    // before 6.7 even when it is read-only; read-only private pages are never copied.
    void* address = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (address == MAP_FAILED)
      throw std::system_error(last_error(), "mapping document bytes");
    data_ = static_cast<const std::byte*>(address);
  });
  return {data_, static_cast<std::size_t>(size_)};
}

std::expected<std::shared_ptr<MemfdBytes>, std::error_code> memfd_bytes_copy(
    std::span<const std::byte> bytes) {
  UniqueFd memfd(new_memfd());
  if (!memfd)
    return std::unexpected(last_error());
  if (auto error = write_span(memfd.get(), 0, bytes))
    return std::unexpected(error);
  if (auto error = add_immutable_seals(memfd.get()))
    return std::unexpected(error);
  return std::make_shared<MemfdBytes>(memfd.release(), bytes.size());
}

std::expected<GrowingMemfd, std::error_code> GrowingMemfd::create() {
  const int fd = new_memfd();
  if (fd < 0)
    return std::unexpected(last_error());
  return GrowingMemfd(fd);
}

GrowingMemfd::GrowingMemfd(GrowingMemfd&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

GrowingMemfd::~GrowingMemfd() {
  if (fd_ >= 0)
    ::close(fd_);
}

std::error_code GrowingMemfd::append(std::span<const std::byte> bytes) {
  if (fd_ < 0)
    return std::make_error_code(std::errc::bad_file_descriptor);
  if (auto error = write_span(fd_, size_, bytes))
    return error;
  size_ += bytes.size();
  return {};
}

std::expected<std::shared_ptr<MemfdBytes>, std::error_code> GrowingMemfd::finish() {
  if (fd_ < 0)
    return std::unexpected(std::make_error_code(std::errc::bad_file_descriptor));
  UniqueFd memfd(std::exchange(fd_, -1));
  if (auto error = add_immutable_seals(memfd.get()))
    return std::unexpected(error);
  return std::make_shared<MemfdBytes>(memfd.release(), std::exchange(size_, 0));
}

std::expected<FileStatus, std::error_code> PosixFileSystem::status(
    const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return std::unexpected(last_error());
  FileStatus status;
  status.regular = S_ISREG(info.st_mode);
  status.directory = S_ISDIR(info.st_mode);
  status.size = static_cast<std::uint64_t>(info.st_size);
  status.writable = writable_by_user(info);
  status.permissions = {static_cast<std::uint32_t>(info.st_mode & 0777),
                        static_cast<std::uint32_t>(info.st_gid)};
  return status;
}

std::expected<SharedBytes, std::error_code> PosixFileSystem::read_all(
    const std::filesystem::path& path) {
  // Without O_NONBLOCK, a pipe put where a file was looked at would hold this thread
  // until some writer appears; with it, the open returns and the check below refuses it.
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in)
    return std::unexpected(last_error());
  struct stat info {};
  if (::fstat(in.get(), &info) != 0)
    return std::unexpected(last_error());
  if (!S_ISREG(info.st_mode))
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  return snapshot_of(std::move(in), static_cast<std::uint64_t>(info.st_size));
}

std::expected<SharedBytes, std::error_code> PosixFileSystem::read_beneath(
    const std::filesystem::path& folder, const std::filesystem::path& relative,
    std::uint64_t max_size) {
  if (relative.empty() || relative.is_absolute())
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  for (const auto& part : relative) {
    if (part.empty() || part == "." || part == "..")
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  UniqueFd anchor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!anchor)
    return std::unexpected(last_error());
  UniqueFd in(open_beneath(anchor.get(), relative));
  if (!in)
    return std::unexpected(last_error());
  struct stat info {};
  if (::fstat(in.get(), &info) != 0)
    return std::unexpected(last_error());
  if (!S_ISREG(info.st_mode))
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > max_size)
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  return snapshot_of(std::move(in), size);
}

std::expected<std::shared_ptr<MemfdBytes>, std::error_code> memfd_bytes_of_file(
    int in, std::uint64_t size) {
  UniqueFd memfd(new_memfd());
  if (!memfd)
    return std::unexpected(last_error());
  if (::ftruncate(memfd.get(), static_cast<off_t>(size)) != 0) {
    return std::unexpected(last_error());
  }
  auto end = copy_data_regions(in, memfd.get(), size);
  if (!end)
    return std::unexpected(end.error());
  if (*end != size && ::ftruncate(memfd.get(), static_cast<off_t>(*end)) != 0) {
    return std::unexpected(last_error());
  }
  // The copy may have moved the file offset; whoever reads with read() starts at 0.
  ::lseek(memfd.get(), 0, SEEK_SET);
  if (auto error = add_immutable_seals(memfd.get()))
    return std::unexpected(error);
  return std::make_shared<MemfdBytes>(memfd.release(), *end);
}

namespace {

std::expected<std::unique_ptr<OutputFile>, std::error_code> create_exclusive(
    const std::filesystem::path& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0)
    return std::unexpected(last_error());
  return std::make_unique<PosixOutputFile>(fd);
}

}  // namespace

std::expected<std::unique_ptr<OutputFile>, std::error_code> PosixFileSystem::create_new(
    const std::filesystem::path& path) {
  return create_exclusive(path, 0666);  // less the umask, as for any new file
}

std::expected<std::unique_ptr<OutputFile>, std::error_code> PosixFileSystem::create_private(
    const std::filesystem::path& path) {
  return create_exclusive(path, 0600);
}

std::expected<std::unique_ptr<OutputFile>, std::error_code> PosixFileSystem::create_unnamed(
    const std::filesystem::path& folder, bool owner_only) {
  // Without /proc such a file could never be named, and its bytes would be written in vain.
  static const bool proc_mounted = ::access("/proc/self/fd", X_OK) == 0;
  if (!proc_mounted)
    return std::unexpected(std::make_error_code(std::errc::not_supported));
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, owner_only ? 0600 : 0666);
  if (fd < 0) {
    // File systems without such files say EOPNOTSUPP; kernels that predate them, EISDIR.
    if (errno == EOPNOTSUPP || errno == EISDIR)
      return std::unexpected(std::make_error_code(std::errc::not_supported));
    return std::unexpected(last_error());
  }
  return std::make_unique<PosixOutputFile>(fd, true);
}

std::error_code PosixFileSystem::rename_replace(const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
  if (::renameat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()) != 0)
    return last_error();
  return {};
}

std::error_code PosixFileSystem::sync_folder(const std::filesystem::path& folder) {
  UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory)
    return last_error();
  while (::fsync(directory.get()) != 0) {
    if (errno != EINTR)
      return last_error();
  }
  return {};
}

std::error_code PosixFileSystem::remove(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0)
    return last_error();
  return {};
}

}  // namespace vantor
