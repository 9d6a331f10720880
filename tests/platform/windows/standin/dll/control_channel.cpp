/*
 * Carries JSON messages, one per line, between a test and the runtime over a TCP socket. A
 * detached thread reads and parses operations, then posts them to a queue so that they run on the
 * runtime's thread. Replies and events share one send path, guarded by a mutex because both
 * threads write.
 */
#include "control_channel.hpp"

#include <ws2tcpip.h>

#include <thread>

#include "../src/support.hpp"

namespace vantor::standin {

std::unique_ptr<ControlChannel> ControlChannel::connect(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos)
    return nullptr;
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
    return nullptr;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
    return nullptr;
  SOCKET socket = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  const bool connected =
      socket != INVALID_SOCKET &&
      ::connect(socket, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0;
  freeaddrinfo(found);
  if (!connected) {
    if (socket != INVALID_SOCKET)
      closesocket(socket);
    return nullptr;
  }
  const BOOL no_delay = TRUE;
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&no_delay),
             sizeof no_delay);
  return std::unique_ptr<ControlChannel>(new ControlChannel(socket));
}

ControlChannel::~ControlChannel() {
  closesocket(socket_);
}

void ControlChannel::send(const Json& message) {
  // Compact output escapes line breaks inside strings, so the only newline is the one that ends
  // the message. Invalid UTF-8 is replaced instead of throwing.
  const std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::lock_guard lock(send_mutex_);
  std::size_t sent = 0;
  // One send may take only part of the line. The lock is held until the rest is out, so two
  // messages cannot mix.
  while (sent < line.size()) {
    const int count = ::send(socket_, line.data() + sent, static_cast<int>(line.size() - sent), 0);
    if (count <= 0)
      return;
    sent += static_cast<std::size_t>(count);
  }
}

void ControlChannel::serve(Runtime& runtime) {
  // The queue belongs to the runtime's thread (this one); the reader only posts to it.
  auto queue = std::make_shared<UiQueue>();
  // The thread and the posted jobs use this channel and the runtime without owning them, so both
  // must outlive the reading.
  std::thread([this, &runtime, queue] {
    std::string pending;
    char buffer[64 * 1024];
    for (;;) {
      const int count = recv(socket_, buffer, sizeof buffer, 0);
      if (count <= 0)
        return;
      pending.append(buffer, static_cast<std::size_t>(count));
      std::size_t end;
      // TCP keeps no message borders: one read may hold several lines or half of one, and the
      // unfinished rest waits in pending.
      while ((end = pending.find('\n')) != std::string::npos) {
        Json op = Json::parse(pending.substr(0, end), nullptr, false);
        pending.erase(0, end + 1);
        if (op.is_discarded() || !op.is_object()) {
          send({{"reply", nullptr}, {"error", "not a JSON object"}});
          continue;
        }
        queue->post([this, &runtime, op] {
          // An operation without an id is answered with a null one.
          const Json id = op.value("id", Json());
          runtime.perform(op, [this, id](const Json& reply) {
            Json message = reply;
            message["reply"] = id;
            send(message);
          });
        });
      }
    }
  }).detach();
}

}  // namespace vantor::standin
