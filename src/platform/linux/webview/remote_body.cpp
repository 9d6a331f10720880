#include "platform/linux/webview/remote_body.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "core/ports/file_system.hpp"

namespace vantor {
namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

std::error_code io_error() {
  return std::make_error_code(std::errc::io_error);
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Closes one descriptor when it goes.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0)
      ::close(std::exchange(fd, -1));
  }
};

// One splice or read moves at most this much; also the pipe size asked for.
constexpr std::size_t kPiece = std::size_t{1} << 20;

std::error_code write_all_at(int fd, const char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return last_error();
    if (n == 0)
      return io_error();
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return {};
}

// A save ends with an fsync. Starting the disk on what is already in the file while the rest
// still arrives overlaps the two instead of leaving all of it to that fsync (a 1 GiB save: the
// fsync then finds most of the file written). Only asks the kernel to start; the fsync at the end
// still waits for every byte and reports any error.
class EarlyWriteback {
 public:
  explicit EarlyWriteback(int file) : file_(file) {}
  void written_up_to(off_t end) {
    if (end - started_ < kStep)
      return;
    (void)::sync_file_range(file_, started_, end - started_, SYNC_FILE_RANGE_WRITE);
    started_ = end;
  }

 private:
  static constexpr off_t kStep = off_t{8} << 20;
  int file_;
  off_t started_ = 0;
};

// Moves exactly `size` bytes from `pipe` into `file` from offset 0: in the kernel with splice,
// or through a buffer of ours where the file cannot take a splice. The pipe ending first (the
// writer wrote short, gave up or died) fails it.
std::error_code move_from_pipe(int pipe, int file, std::uint64_t size) {
  off_t offset = 0;
  EarlyWriteback writeback(file);
  std::unique_ptr<char[]> buffer;  // only when splice is refused
  while (static_cast<std::uint64_t>(offset) < size) {
    writeback.written_up_to(offset);
    const auto piece = static_cast<std::size_t>(
        std::min<std::uint64_t>(size - static_cast<std::uint64_t>(offset), kPiece));
    if (!buffer) {
      const ssize_t n = ::splice(pipe, nullptr, file, &offset, piece, SPLICE_F_MOVE);
      if (n > 0)
        continue;  // splice moved the offset
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0 && errno == EINVAL) {
        buffer = std::make_unique_for_overwrite<char[]>(kPiece);
        continue;
      }
      return n == 0 ? io_error() : last_error();
    }
    const ssize_t n = ::read(pipe, buffer.get(), piece);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return n == 0 ? io_error() : last_error();
    if (const auto error = write_all_at(file, buffer.get(), static_cast<std::size_t>(n), offset))
      return error;
    offset += n;
  }
  return {};
}

// Whether the writer put more into the pipe than it was asked for. Asked after its report,
// which it sends once it has closed its end, so whatever it wrote is there by then.
bool has_more(int pipe) {
  const int flags = ::fcntl(pipe, F_GETFL);
  if (flags < 0 || ::fcntl(pipe, F_SETFL, flags | O_NONBLOCK) != 0)
    return true;
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::read(pipe, &byte, 1);
  } while (n < 0 && errno == EINTR);
  return n > 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace

BodyChannel::~BodyChannel() {
  if (fd_ >= 0)
    ::close(fd_);
}

void BodyChannel::adopt(int fd) {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = fd;
}

bool BodyChannel::in_use() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

void BodyChannel::send_answer(char kind, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0)
    return;
  if (send_all(fd_, &kind, 1))
    send_all(fd_, text.data(), text.size());
  ::close(std::exchange(fd_, -1));
}

std::expected<std::uint64_t, std::error_code> BodyChannel::wait_for_report() {
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    fd = fd_;
  }
  if (fd < 0)
    return std::unexpected(io_error());
  std::uint64_t count = 0;
  auto* out = reinterpret_cast<char*>(&count);
  std::size_t have = 0;
  while (have < sizeof count) {
    const ssize_t n = ::recv(fd, out + have, sizeof count - have, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return std::unexpected(io_error());  // the writer gave up, or its process is gone
    have += static_cast<std::size_t>(n);
  }
  return count;
}

RemoteBody::RemoteBody(std::uint64_t size, std::shared_ptr<BodyChannel> channel, HandOver hand_over)
    : size_(size), channel_(std::move(channel)), hand_over_(std::move(hand_over)) {}

std::error_code RemoteBody::write_into(OutputFile& out) const {
  const int file = out.native_handle();
  if (file < 0)
    return io_error();
  // Our own descriptor of the file: the bytes go in and the size is checked through it.
  const Fd own(::fcntl(file, F_DUPFD_CLOEXEC, 0));
  if (own.fd < 0)
    return last_error();
  // The web process gets a pipe's end, never the file: it parses untrusted documents, and a
  // descriptor of the file would let it write into or chmod the user's document after the
  // rename. A pipe it can only fill, and its bytes go no further than the announced count.
  int pipe_ends[2] = {-1, -1};
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
    return last_error();
  Fd from_writer(pipe_ends[0]);
  // Fewer round trips between the two processes; the default size works too.
  (void)::fcntl(from_writer.fd, F_SETPIPE_SZ, static_cast<int>(kPiece));
  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    const auto error = last_error();
    ::close(pipe_ends[1]);
    return error;
  }
  channel_->adopt(ends[0]);
  // The hand-over takes the write end: once the web process's copy closes, the pipe ends.
  if (!hand_over_(pipe_ends[1], ends[1])) {
    channel_->adopt(-1);  // the call's own reply is still unspent
    return io_error();
  }

  if (const auto error = move_from_pipe(from_writer.fd, own.fd, size_)) {
    // The writer still reports before it hears the answer: a writer still writing (we stopped
    // on a full disk) finds the pipe closed and reports its short count; one that is gone
    // closed the channel, which ends the wait as well.
    from_writer.reset();
    (void)channel_->wait_for_report();
    return error;
  }
  auto reported = channel_->wait_for_report();
  if (!reported)
    return reported.error();
  // A writer that wrote less or more than the page gave, or says so, fails the save: the
  // file must be exactly the page's bytes.
  if (*reported != size_ || has_more(from_writer.fd))
    return io_error();
  struct stat info {};
  if (::fstat(own.fd, &info) != 0)
    return last_error();
  if (static_cast<std::uint64_t>(info.st_size) != size_)
    return io_error();
  return {};
}

}  // namespace vantor
