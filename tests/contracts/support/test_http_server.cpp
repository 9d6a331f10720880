#include "test_http_server.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>

namespace vantor::testing {

namespace {

#if defined(_WIN32)
constexpr NativeSocket kNoSocket = INVALID_SOCKET;
constexpr int kSendFlags = 0;
constexpr int kShutSend = SD_SEND;
using AddressLength = int;
void close_socket(NativeSocket socket) {
  closesocket(socket);
}
// Winsock is ready for as long as the test program runs.
struct Winsock {
  Winsock() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Winsock() { WSACleanup(); }
} winsock;
#else
constexpr NativeSocket kNoSocket = -1;
constexpr int kSendFlags = MSG_NOSIGNAL;  // a client that hung up is an answer, not a signal
constexpr int kShutSend = SHUT_WR;
using AddressLength = socklen_t;
void close_socket(NativeSocket socket) {
  close(socket);
}
#endif

// Port 0 asks the system for any free port; the fields go in network byte order.
sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// True also when the peer has closed: the recv that follows then returns 0 without blocking. A
// timeout and a select error both give false.
bool readable(NativeSocket socket, std::chrono::milliseconds wait) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(socket, &set);
  // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. Built anew on each
  // call because select may overwrite it.
  timeval timeout{static_cast<long>(wait.count() / 1000),
                  static_cast<long>((wait.count() % 1000) * 1000)};
  return select(static_cast<int>(socket + 1), &set, nullptr, nullptr, &timeout) > 0;
}

bool equal_nocase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// Takes the head without its closing blank line, so the last line has no CRLF and ends the loop by
// emptying `head`. "GET /a HTTP/1.1" has spaces at 3 and 6, which gives the method "GET" and the
// target "/a"; a first line with fewer than two spaces is refused.
std::optional<TestRequest> parse_head(std::string_view head) {
  TestRequest request;
  std::size_t line_number = 0;
  while (!head.empty()) {
    const auto end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head = end == std::string_view::npos ? std::string_view() : head.substr(end + 2);
    if (line_number++ == 0) {
      const auto first = line.find(' ');
      const auto second = line.find(' ', first + 1);
      if (first == std::string_view::npos || second == std::string_view::npos)
        return std::nullopt;
      request.method = line.substr(0, first);
      request.target = line.substr(first + 1, second - first - 1);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
      continue;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' '))
      value.remove_prefix(1);
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return request;
}

}  // namespace

std::string TestRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equal_nocase(key, name))
      return value;
  }
  return {};
}

bool TestReply::send(std::string_view bytes) {
  // One call may take only part of the bytes, so the rest is offered again until nothing is left.
  while (!bytes.empty() && !stopping_) {
    const int sent = ::send(socket_, bytes.data(), static_cast<int>(bytes.size()), kSendFlags);
    if (sent <= 0)
      return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return bytes.empty();
}

bool TestReply::pause(std::chrono::milliseconds time) {
  // The destructor sets the flag under this same mutex, so its notification cannot slip in between
  // the check of the flag and the start of the wait. The lock is released while waiting.
  std::unique_lock lock(mutex_);
  return !stopped_.wait_for(lock, time, [&] { return stopping_.load(); });
}

std::string http_answer(int status, std::string_view body,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        std::optional<std::uint64_t> length) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " Test\r\n";
  bool chunked = false;
  for (const auto& [name, value] : headers) {
    text += name + ": " + value + "\r\n";
    chunked = chunked || equal_nocase(name, "Transfer-Encoding");
  }
  // A `length` larger than the body makes the client wait for bytes that never come: 100 for a
  // body of 5 leaves it 95 short when the connection closes.
  if (!chunked)
    text += "Content-Length: " + std::to_string(length.value_or(body.size())) + "\r\n";
  text += "Connection: close\r\n\r\n";
  text += body;
  return text;
}

TestHttpServer::TestHttpServer(TestHandler handler)
    : handler_(std::move(handler)), listener_(socket(AF_INET, SOCK_STREAM, 0)) {
  // Binds to port 0 and reads the chosen port back with getsockname. The socket is listening
  // before the thread starts, so a client may connect as soon as the constructor returns.
  sockaddr_in address = loopback_address(0);
  AddressLength length = sizeof address;
  if (listener_ == kNoSocket ||
      bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 64) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return;  // port() stays 0 and the test says so
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TestHttpServer::~TestHttpServer() {
  {
    // The lock must be gone before the joins: connection threads take the same mutex to record a
    // request or to wake from a pause.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  // The acceptor goes first, since it alone adds to `connections_`; after that the list can be
  // walked without the lock.
  if (acceptor_.joinable())
    acceptor_.join();
  for (auto& connection : connections_)
    connection.join();
  if (listener_ != kNoSocket)
    close_socket(listener_);
}

std::string TestHttpServer::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

std::vector<TestRequest> TestHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestHttpServer::accept_loop() {
  while (!stopping_) {
    if (!readable(listener_, std::chrono::milliseconds(50)))
      continue;
    const NativeSocket socket = accept(listener_, nullptr, nullptr);
    if (socket == kNoSocket)
      continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, socket] { serve(socket); });
  }
}

void TestHttpServer::serve(NativeSocket socket) {
  std::string received;
  std::optional<TestRequest> request;
  std::size_t body_length = 0;
  std::size_t head_length = 0;
  char buffer[8192];
  while (!stopping_) {
    if (!request) {
      // Looks at what has arrived before reading more, so a request that came in one piece is not
      // kept waiting for further bytes.
      if (const auto end = received.find("\r\n\r\n"); end != std::string::npos) {
        head_length = end + 4;
        request = parse_head(std::string_view(received).substr(0, end));
        if (!request)
          break;
        const std::string length = request->header("Content-Length");
        // Without a Content-Length the request counts as having no body.
        body_length = length.empty() ? 0 : std::stoul(length);
      }
    }
    if (request && received.size() >= head_length + body_length) {
      request->body = received.substr(head_length, body_length);
      {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so a test can see the request while its answer is
        // still being held back.
        requests_.push_back(*request);
      }
      TestReply reply(socket, stopping_, mutex_, stopped_);
      handler_(*request, reply);
      break;
    }
    if (!readable(socket, std::chrono::milliseconds(50)))
      continue;
    const int count = recv(socket, buffer, sizeof buffer, 0);
    if (count <= 0)
      break;
    received.append(buffer, static_cast<std::size_t>(count));
  }
  // Ends the sending side first, so the client reads the end of the answer.
  shutdown(socket, kShutSend);
  close_socket(socket);
}

TestClient::TestClient(std::uint16_t port) : socket_(socket(AF_INET, SOCK_STREAM, 0)) {
  const sockaddr_in address = loopback_address(port);
  connected_ = socket_ != kNoSocket &&
               connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

TestClient::~TestClient() {
  if (socket_ != kNoSocket)
    close_socket(socket_);
}

bool TestClient::send_text(std::string_view text) {
  while (!text.empty()) {
    const int sent = ::send(socket_, text.data(), static_cast<int>(text.size()), kSendFlags);
    if (sent <= 0)
      return false;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string TestClient::read_all(std::chrono::milliseconds quiet) {
  std::string text;
  char buffer[8192];
  // `quiet` limits each gap between arrivals, not the whole read.
  while (readable(socket_, quiet)) {
    const int count = recv(socket_, buffer, sizeof buffer, 0);
    if (count <= 0)
      break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

}  // namespace vantor::testing
