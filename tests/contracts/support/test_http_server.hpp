#pragma once

// A small HTTP/1.1 server and a raw client on 127.0.0.1 for the network contracts, on
// POSIX sockets or Winsock alike. The server runs on threads of its own and lets each test
// answer as it likes: slowly, not at all, with a redirect, a body longer than allowed or a
// length that lies.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vantor::testing {

#if defined(_WIN32)
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

struct TestRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (any letter case); empty when there is none.
  std::string header(std::string_view name) const;
};

// What a handler writes its answer through.
class TestReply {
 public:
  TestReply(NativeSocket socket, const std::atomic<bool>& stopping, std::mutex& mutex,
            std::condition_variable& stopped)
      : socket_(socket), stopping_(stopping), mutex_(mutex), stopped_(stopped) {}
  // False once the client has gone or the server is stopping.
  bool send(std::string_view bytes);
  // Waits; false when the server is stopping.
  bool pause(std::chrono::milliseconds time);
  bool stopping() const { return stopping_; }

 private:
  NativeSocket socket_;
  const std::atomic<bool>& stopping_;
  std::mutex& mutex_;
  std::condition_variable& stopped_;
};

using TestHandler = std::function<void(const TestRequest&, TestReply&)>;

// A whole answer: status line, the headers given, Content-Length (unless `headers` has a
// Transfer-Encoding or `length` says otherwise), "Connection: close" and the body.
std::string http_answer(int status, std::string_view body,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        std::optional<std::uint64_t> length = std::nullopt);

// Serves every connection on a thread of its own: reads one request, hands it to the
// handler, closes. Destroying it stops the handlers' pauses and joins every thread.
class TestHttpServer {
 public:
  explicit TestHttpServer(TestHandler handler);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view target) const;
  std::vector<TestRequest> requests() const;

 private:
  void accept_loop();
  void serve(NativeSocket socket);

  TestHandler handler_;
  NativeSocket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  std::vector<TestRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// A plain TCP connection to 127.0.0.1, for clients no browser would be.
class TestClient {
 public:
  explicit TestClient(std::uint16_t port);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return connected_; }
  // False once the server has closed the connection.
  bool send_text(std::string_view text);
  // Everything until the server closes, or until it has been quiet for `quiet`.
  std::string read_all(std::chrono::milliseconds quiet = std::chrono::seconds(20));

 private:
  NativeSocket socket_;
  bool connected_ = false;
};

}  // namespace vantor::testing
