#include "platform/linux/web_extension/fd_bytes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vantor::web_extension {

namespace {

// One read or write call moves at most this much: Linux caps a single call just below 2 GiB.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

// Below this, asking the kernel to prefault the destination costs more than it saves.
constexpr std::uint64_t kPrefaultThreshold = std::uint64_t{1} << 20;

// Fresh destination pages are faulted in by the kernel in one call instead of one trap per page
// as the copy first touches them. On a virtual machine a trapping first touch costs tens of
// microseconds per page, which is most of the cost of a large read (measured here: a 100 MB read
// took about 300 ms with this against 600 ms without). Populating never changes the bytes, and
// only whole pages inside the destination are passed, so neighbouring memory is left alone.
// Where the kernel lacks it, the read simply pays the traps.
void prefault_for_writing(std::uint8_t* dst, std::uint64_t size) {
  const long page_size = sysconf(_SC_PAGESIZE);
  if (size < kPrefaultThreshold || page_size <= 0) {
    return;
  }
  const auto page = static_cast<std::uintptr_t>(page_size);
  const auto begin = (reinterpret_cast<std::uintptr_t>(dst) + page - 1) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(dst) + size) / page * page;
  if (end > begin) {
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
  }
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset(other.release());
  }
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    close(fd_);
  }
  fd_ = fd;
}

bool write_exact_at(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  if (size > 0 && data == nullptr) {
    return false;
  }
  std::size_t done = 0;
  while (done < size) {
    const std::size_t chunk = std::min(size - done, kMaxChunk);
    const ssize_t n = pwrite(fd, data + done, chunk, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_exact_at_start(int fd, std::uint8_t* dst, std::uint64_t size) {
  if (size == 0) {
    return true;
  }
  if (dst == nullptr) {
    return false;
  }
  prefault_for_writing(dst, size);
  std::uint64_t done = 0;
  while (done < size) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kMaxChunk));
    const ssize_t n = pread(fd, dst + done, chunk, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (n == 0) {
      return false;  // the file is shorter than announced
    }
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace vantor::web_extension
