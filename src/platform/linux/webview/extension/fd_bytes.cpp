#include "platform/linux/webview/extension/fd_bytes.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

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

namespace {

// A reader that went away must not kill this process with SIGPIPE: the signal is held back on
// this thread while we write, and one it raised is taken before letting go.
class PipeSignalHeld {
 public:
  PipeSignalHeld() {
    sigemptyset(&pipe_signal_);
    sigaddset(&pipe_signal_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal_, &before_);
    sigset_t pending;
    sigpending(&pending);
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;
  ~PipeSignalHeld() {
    if (broken_ && !already_pending_) {
      const int saved = errno;
      const timespec now{};
      sigtimedwait(&pipe_signal_, nullptr, &now);
      errno = saved;
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  void note_broken() { broken_ = true; }

 private:
  sigset_t pipe_signal_{};
  sigset_t before_{};
  bool already_pending_ = false;
  bool broken_ = false;
};

}  // namespace

bool write_exact(int fd, const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data == nullptr) {
    return false;
  }
  PipeSignalHeld held;
  std::size_t done = 0;
  while (done < size) {
    const std::size_t chunk = std::min(size - done, kMaxChunk);
    const ssize_t n = write(fd, data + done, chunk);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n < 0 && errno == EPIPE) {
        held.note_broken();
      }
      if (n == 0) {
        errno = EIO;
      }
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  return done == size;
}

Spliced vmsplice_exact(int pipe, const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data == nullptr) {
    return Spliced::failed;
  }
  PipeSignalHeld held;
  std::size_t done = 0;
  while (done < size) {
    iovec piece{const_cast<std::uint8_t*>(data + done), std::min(size - done, kMaxChunk)};
    const ssize_t n = vmsplice(pipe, &piece, 1, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      if (n < 0 && errno == EPIPE) {
        held.note_broken();
      }
      // A sandbox that filters the call, or a descriptor that is no pipe, refuses before
      // anything went in: the caller can write instead.
      if (done == 0 && n < 0 &&
          (errno == ENOSYS || errno == EPERM || errno == EBADF || errno == EINVAL)) {
        return Spliced::refused;
      }
      return Spliced::failed;
    }
    done += static_cast<std::size_t>(n);
  }
  return Spliced::done;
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

namespace {

// A read that EINTR does not end; what read() returned otherwise.
ssize_t read_some(int fd, void* dst, std::size_t size) {
  for (;;) {
    const ssize_t n = read(fd, dst, size);
    if (n >= 0 || errno != EINTR) {
      return n;
    }
  }
}

}  // namespace

bool read_exact_marked(int fd, std::uint8_t* dst, std::uint64_t size, char mark) {
  if (size > 0 && dst == nullptr) {
    return false;
  }
  prefault_for_writing(dst, size);
  std::uint64_t done = 0;
  while (done < size) {
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kMaxChunk));
    const ssize_t n = read_some(fd, dst + done, chunk);
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::uint64_t>(n);
  }
  // The mark, and nothing after it: two bytes asked for so that one too many shows.
  char tail[2] = {};
  const ssize_t first = read_some(fd, tail, sizeof tail);
  if (first == 2 || first < 1 || tail[0] != mark) {
    return false;
  }
  return read_some(fd, tail, 1) == 0;
}

}  // namespace vantor::web_extension
