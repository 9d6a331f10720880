#pragma once

#include "core/ports/loopback_receiver.hpp"

namespace vantor {

// The loopback receiver of a browser sign-in, on Winsock: no HTTP server packaged for this
// tool chain bounds a whole request in time (one that reads until a quiet period keeps a
// client that sends a byte every few seconds for ever), so this one is small and strict.
// It listens on 127.0.0.1 only, on a port the system picks, and holds at most 16
// connections; each gets 10 seconds for its whole request head (at most 32 KiB), and when
// every slot is taken the oldest connection still sending its head (or lingering after its
// answer) is dropped to make room. Only complete GET requests reach the owner, one at a
// time in arrival order; everything else is answered (400, 405, 414, 431, 505) or closed
// here. Every answer ends with "Connection: close".
//
// Threads: bind from any thread; one thread of the receiver's own serves every
// connection; next_request and answer come from the owner's thread.
class WinsockLoopback final : public LoopbackListener {
 public:
  Result<std::unique_ptr<LoopbackReceiver>> bind() override;
};

}  // namespace vantor
