#pragma once

#include <cstdint>
#include <vector>

namespace vantor::linux_edition {

// Whether a web process is behind on the messages this process sends it.
//
// WebKit sends a web process its messages over a Unix SOCK_SEQPACKET socket and keeps in
// this process's memory, with no limit, whatever the socket cannot take yet. A site body is
// sent that way too, one message per 8 KiB piece, so a page that takes its bodies more
// slowly than the disk gives them builds that queue. The queue itself cannot be seen, but
// the socket in front of it can: while its send buffer is less than half full the queue
// behind it is empty, so a piece read now leaves this process at once.
//
// Only this process's own descriptors are looked at; other socket kinds (X11, D-Bus) are
// not counted. A WebKit that used another channel would simply never look backed up, and
// the memory budget alone would hold the site back.
//
// A socket whose waiting bytes have not moved at all for a second is left out until they
// move again: its web process is stopped or hung, and holding the site back would not help
// it drain, only stall every other window's site.
//
// Threads: one at a time.
class IpcBacklog {
 public:
  // True when one of the process's Unix SOCK_SEQPACKET sockets has more than half of its
  // send buffer waiting for the other side to read it.
  bool backed_up(std::int64_t now_us);

  // Looks for the sockets again on the next call (when serving begins: a new web process
  // may have come meanwhile).
  void forget_sockets() { scanned_at_us_ = -1; }

 private:
  void scan(std::int64_t now_us);

  struct Socket {
    int fd;
    int waiting;                 // at the last look
    std::int64_t unmoved_since;  // when `waiting` last changed
  };
  std::vector<Socket> sockets_;
  std::int64_t scanned_at_us_ = -1;
};

}  // namespace vantor::linux_edition
