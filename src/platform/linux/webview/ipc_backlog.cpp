#include "platform/linux/webview/ipc_backlog.hpp"

#include <dirent.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdlib>

namespace vantor::linux_edition {
namespace {

// Web processes come and go with windows; the list of sockets is made again this often.
constexpr std::int64_t kRescanUs = 1'000'000;
// How long a backed-up socket may stay exactly as it is before its peer counts as stuck.
constexpr std::int64_t kStuckUs = 1'000'000;

bool is_unix_seqpacket(int fd) {
  int type = 0;
  int domain = 0;
  socklen_t length = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET)
    return false;
  length = sizeof domain;
  return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
}

}  // namespace

void IpcBacklog::scan(std::int64_t now_us) {
  std::vector<Socket> before;
  before.swap(sockets_);
  scanned_at_us_ = now_us;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr)
    return;
  const int own = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own)
      continue;
    if (!is_unix_seqpacket(static_cast<int>(fd)))
      continue;
    Socket socket{static_cast<int>(fd), -1, now_us};
    for (const Socket& known : before) {
      if (known.fd == socket.fd)
        socket = known;  // keeps how long it has stood still
    }
    sockets_.push_back(socket);
  }
  ::closedir(folder);
}

bool IpcBacklog::backed_up(std::int64_t now_us) {
  if (scanned_at_us_ < 0 || now_us - scanned_at_us_ >= kRescanUs)
    scan(now_us);
  bool backed_up = false;
  for (Socket& socket : sockets_) {
    // The descriptor may have been closed and its number given to something else since the
    // scan: only a socket of the same kind counts.
    if (!is_unix_seqpacket(socket.fd))
      continue;
    int waiting = 0;
    int buffer = 0;
    socklen_t length = sizeof buffer;
    if (::ioctl(socket.fd, SIOCOUTQ, &waiting) != 0 ||
        ::getsockopt(socket.fd, SOL_SOCKET, SO_SNDBUF, &buffer, &length) != 0)
      continue;
    if (waiting != socket.waiting) {
      socket.waiting = waiting;
      socket.unmoved_since = now_us;
    }
    if (buffer > 0 && waiting > buffer / 2 && now_us - socket.unmoved_since < kStuckUs)
      backed_up = true;  // every socket is still looked at, so each one's clock runs
  }
  return backed_up;
}

}  // namespace vantor::linux_edition
