#include "platform/linux/remote_body.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

RemoteBody::RemoteBody(std::uint64_t size, std::shared_ptr<BodyChannel> channel,
                       HandOver hand_over)
    : size_(size), channel_(std::move(channel)), hand_over_(std::move(hand_over)) {}

std::error_code RemoteBody::write_into(OutputFile& out) const {
  const int file = out.native_handle();
  if (file < 0)
    return io_error();
  // Our own descriptor of the file: the size is checked through it after the writer
  // reports, whatever the writer did with its copy.
  const int own = ::fcntl(file, F_DUPFD_CLOEXEC, 0);
  if (own < 0)
    return last_error();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } own_closer{own};
  const int theirs = ::fcntl(file, F_DUPFD_CLOEXEC, 0);
  if (theirs < 0)
    return last_error();
  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    const auto error = last_error();
    ::close(theirs);
    return error;
  }
  channel_->adopt(ends[0]);
  if (!hand_over_(theirs, ends[1])) {
    channel_->adopt(-1);  // the call's own reply is still unspent
    return io_error();
  }

  auto reported = channel_->wait_for_report();
  if (!reported)
    return reported.error();
  // A writer that wrote less or more than the page gave, or says so, fails the save: the
  // file must be exactly the page's bytes.
  struct stat info {};
  if (::fstat(own, &info) != 0)
    return last_error();
  if (*reported != size_ || static_cast<std::uint64_t>(info.st_size) != size_)
    return io_error();
  return {};
}

}  // namespace vantor
