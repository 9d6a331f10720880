// The loopback receiver and the HTTP client on real sockets: what reaches the flow, what
// the browser gets, and how both behave with clients and servers that misbehave.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/network/curl_http_client.hpp"
#include "platform/linux/network/loopback_server.hpp"

namespace vantor::linux_edition {
namespace {

using namespace std::chrono_literals;

// A plain TCP connection to 127.0.0.1, for clients no browser would be.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval timeout{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RawClient() { close(fd_); }
  bool connected() const { return connected_; }
  bool send_text(const std::string& text) {
    for (std::size_t sent = 0; sent < text.size();) {
      const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0)
        return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // True once the server has ended the connection (its end of the stream or a reset).
  bool ended_by_server() {
    char byte = 0;
    const ssize_t n = recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  // Everything until the server closes (or five quiet seconds).
  std::string read_all() {
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0)
        return text;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Serves the receiver like the sign-in flow: every request gets `answer`.
std::vector<LoopbackRequest> serve(LoopbackReceiver& receiver, const LoopbackAnswer& answer,
                                   std::atomic<bool>& stop) {
  std::vector<LoopbackRequest> seen;
  while (!stop) {
    const auto waited = receiver.next_request(200ms);
    if (waited.kind == LoopbackWait::Kind::request) {
      seen.push_back(waited.request);
      receiver.answer(answer);
    }
  }
  return seen;
}

TEST(LoopbackReceiver, HandsOverTheRawTargetAndSendsTheAnswer) {
  MicrohttpdLoopback loopback;
  auto receiver = loopback.bind();
  ASSERT_TRUE(receiver);
  const std::uint16_t port = (*receiver)->port();
  ASSERT_NE(port, 0);
  CurlHttpClient http;
  std::atomic<bool> stop{false};
  auto served = std::async(std::launch::async, [&] {
    return serve(**receiver,
                 {200,
                  {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
                  "페이지"},
                 stop);
  });
  const auto response = http.get("http://127.0.0.1:" + std::to_string(port) +
                                     "/oauth2redirect?state=a%2Bb+c&code=x%26y&code=2",
                                 {}, 5s);
  stop = true;
  const auto seen = served.get();
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "페이지");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/oauth2redirect?state=a%2Bb+c&code=x%26y&code=2");

  RawClient raw(port);
  EXPECT_TRUE(raw.connected());
  receiver->reset();
  RawClient after(port);
  EXPECT_FALSE(after.connected());  // the port closes with the receiver
}

TEST(LoopbackReceiver, GarbageHugeAndSlowClientsNeverStallTheFlow) {
  MicrohttpdLoopback loopback;
  auto receiver = std::move(*loopback.bind());
  const std::uint16_t port = receiver->port();
  std::atomic<bool> stop{false};
  auto served = std::async(std::launch::async, [&] {
    return serve(*receiver, {204, {}, ""}, stop);
  });

  RawClient slow(port);  // sends half a request line and then nothing
  slow.send_text("GET /oauth2redirect?sta");
  RawClient garbage(port);
  garbage.send_text(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15));
  RawClient huge(port);
  huge.send_text("GET /oauth2redirect?state=" + std::string(200'000, 'a') +
                 " HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string huge_answer = huge.read_all();
  const std::string garbage_answer = garbage.read_all();

  CurlHttpClient http;
  const auto good = http.get("http://127.0.0.1:" + std::to_string(port) + "/after", {}, 5s);
  stop = true;
  const auto seen = served.get();
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(good->status, 204);
  ASSERT_EQ(seen.size(), 1u);  // only the well-formed request reached the flow
  EXPECT_EQ(seen[0].target, "/after");
  EXPECT_TRUE(huge_answer.starts_with("HTTP/1.1 4")) << huge_answer.substr(0, 40);
  EXPECT_TRUE(garbage_answer.empty() || garbage_answer.starts_with("HTTP/1.1 4"))
      << garbage_answer.substr(0, 40);
}

TEST(LoopbackReceiver, ClosingWhileARequestWaitsEndsItsConnection) {
  MicrohttpdLoopback loopback;
  auto receiver = std::move(*loopback.bind());
  RawClient waiting(receiver->port());
  waiting.send_text("GET /oauth2redirect HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::this_thread::sleep_for(200ms);  // the request now waits for the flow, which never asks
  const auto started = std::chrono::steady_clock::now();
  receiver.reset();
  const std::string answer = waiting.read_all();
  // The connection ends at once (answered 503 or simply closed), not after the client's
  // five-second read limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 503")) << answer;
}

// Local clients that each send a byte now and then are never idle: they must not hold
// every connection while the browser's redirect waits outside.
TEST(LoopbackReceiver, TricklingClientsInEverySlotLeaveRoomForTheBrowser) {
  MicrohttpdLoopback loopback;
  auto receiver = std::move(*loopback.bind());
  const std::uint16_t port = receiver->port();
  std::atomic<bool> stop{false};
  auto served = std::async(std::launch::async, [&] {
    return serve(*receiver, {204, {}, ""}, stop);
  });

  std::vector<std::unique_ptr<RawClient>> tricklers;
  for (int i = 0; i < 16; ++i) {
    tricklers.push_back(std::make_unique<RawClient>(port));
    tricklers.back()->send_text("GET /oauth2redirect?state=");
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      for (auto& client : tricklers)
        client->send_text("a");
      std::this_thread::sleep_for(300ms);
    }
  });
  std::this_thread::sleep_for(700ms);  // every trickler has been accepted and sent more

  CurlHttpClient http;
  const auto browser =
      http.get("http://127.0.0.1:" + std::to_string(port) + "/oauth2redirect?state=s", {}, 5s);
  trickling = false;
  trickle.join();
  stop = true;
  const auto seen = served.get();
  ASSERT_TRUE(browser) << browser.error().message;
  EXPECT_EQ(browser->status, 204);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/oauth2redirect?state=s");
}

TEST(LoopbackReceiver, ARequestStillArrivingAtItsDeadlineIsCutOneWaitingForTheFlowIsNot) {
  MicrohttpdLoopback loopback({500ms, 16});
  auto receiver = std::move(*loopback.bind());
  const std::uint16_t port = receiver->port();

  RawClient trickler(port);
  trickler.send_text("GET /oauth2redirect?state=");
  bool cut = false;
  for (int i = 0; i < 100 && !cut; ++i) {  // ten seconds of a byte every 100 ms
    std::this_thread::sleep_for(100ms);
    cut = !trickler.send_text("a") || trickler.ended_by_server();
  }
  EXPECT_TRUE(cut) << "a request that never ends holds its connection for good";

  // A complete request belongs to the flow, however long the flow takes to answer it.
  RawClient complete(port);
  complete.send_text("GET /oauth2redirect?state=s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto waited = receiver->next_request(5s);
  ASSERT_EQ(waited.kind, LoopbackWait::Kind::request);
  std::this_thread::sleep_for(1s);  // twice the deadline
  receiver->answer({200, {}, "ok"});
  EXPECT_TRUE(complete.read_all().starts_with("HTTP/1.1 200"));
}

TEST(HttpClient, TimeLimitAndOverlongAnswersAreFailures) {
  // A server that accepts and never answers.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

  CurlHttpClient http;
  const auto started = std::chrono::steady_clock::now();
  const auto timed_out = http.get(silent, {}, 300ms);
  EXPECT_FALSE(timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(http.post_form(silent, "a=b", {}, 300ms));
  close(listener);

  EXPECT_FALSE(http.get("file:///etc/passwd", {}, 1s));  // only http(s)

  MicrohttpdLoopback loopback;
  auto receiver = std::move(*loopback.bind());
  std::atomic<bool> stop{false};
  auto served = std::async(std::launch::async, [&] {
    return serve(*receiver, {200, {}, std::string(2 * 1024 * 1024, 'x')}, stop);
  });
  const auto overlong =
      http.get("http://127.0.0.1:" + std::to_string(receiver->port()) + "/", {}, 5s);
  stop = true;
  served.get();
  EXPECT_FALSE(overlong);
}

}  // namespace
}  // namespace vantor::linux_edition
