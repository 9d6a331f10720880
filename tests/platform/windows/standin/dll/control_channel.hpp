#pragma once

// The test's side of the stand-in: one loopback TCP connection to the test's listener,
// line-delimited JSON. Events go out as they happen; operations come in, run on the runtime's
// thread and are answered {"reply": <their id>, ...}.

#include <winsock2.h>

#include <memory>
#include <mutex>
#include <string>

#include "standin/runtime.hpp"

namespace vantor::standin {

class ControlChannel {
 public:
  // Connects to "host:port"; nullptr when it cannot. Thread: the runtime's.
  static std::unique_ptr<ControlChannel> connect(const std::string& address);
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // Any thread.
  void send(const Json& message);
  // Starts reading operations; each runs through `runtime.perform` on the runtime's thread.
  void serve(Runtime& runtime);

 private:
  explicit ControlChannel(SOCKET socket) : socket_(socket) {}
  SOCKET socket_;
  std::mutex send_mutex_;
};

}  // namespace vantor::standin
