#pragma once

#include <chrono>

#include "core/ports/loopback_receiver.hpp"

namespace vantor::linux_edition {

// What keeps local clients from starving the browser's redirect.
struct LoopbackLimits {
  // From its accept, how long a connection may take to send its whole request, however
  // busily it trickles bytes.
  std::chrono::milliseconds request_deadline = std::chrono::seconds(10);
  // Connections whose request is still arriving; a new connection beyond these ends the
  // oldest of them.
  unsigned slots = 16;
};

// The loopback receiver of a browser sign-in, on GNU libmicrohttpd: a small, widely
// packaged HTTP/1.1 server that already copes with malformed and oversized requests, so
// the shell only judges complete GET requests (anything else is answered 405 here). Each
// connection has its own thread and waits there until the owner has answered its request
// or the receiver closes. A request must be complete within its deadline, idle connections
// are dropped after 10 seconds, and when every slot is taken by a request still arriving, a
// new connection takes the oldest one's.
//
// Threads: bind from any thread; the receiver's own methods from its owner's thread.
class MicrohttpdLoopback final : public LoopbackListener {
 public:
  explicit MicrohttpdLoopback(LoopbackLimits limits = {}) : limits_(limits) {}
  Result<std::unique_ptr<LoopbackReceiver>> bind() override;

 private:
  LoopbackLimits limits_;
};

}  // namespace vantor::linux_edition
