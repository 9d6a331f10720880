#pragma once

#include "core/ports/loopback_receiver.hpp"

namespace vantor::linux_edition {

// The loopback receiver of a browser sign-in, on GNU libmicrohttpd: a small, widely
// packaged HTTP/1.1 server that already copes with malformed, oversized and slow
// requests, so the shell only judges complete GET requests (anything else is answered
// 405 here). Each connection has its own
// thread (at most 16 at once, idle ones dropped after 10 seconds) and waits there until
// the owner has answered its request or the receiver closes.
//
// Threads: bind from any thread; the receiver's own methods from its owner's thread.
class MicrohttpdLoopback final : public LoopbackListener {
 public:
  Result<std::unique_ptr<LoopbackReceiver>> bind() override;
};

}  // namespace vantor::linux_edition
