// What every platform's loopback receiver must do for a browser sign-in: hand complete
// requests to the flow one at a time with their targets as sent, send the flow's answer as
// given, keep everything malformed to itself, and let no hostile client on this machine
// keep the real redirect out.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "platform_ports.hpp"
#include "support/test_http_server.hpp"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

// The success page and its headers, as the flow sends them.
const LoopbackAnswer kSuccessPage{
    200,
    {{"Content-Type", "text/html; charset=utf-8"},
     {"Cache-Control", "no-store"},
     {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"}},
    "<!doctype html><meta charset=\"utf-8\"><title>반토르 오피스</title><body "
    "style=\"font:16px sans-serif;padding:40px;text-align:center\">로그인을 마쳤습니다. "
    "반토르 오피스로 돌아가세요.</body>"};

std::unique_ptr<LoopbackReceiver> bind_receiver() {
  PlatformLoopback loopback;
  auto receiver = loopback.bind();
  EXPECT_TRUE(receiver) << receiver.error().message;
  return receiver ? std::move(*receiver) : nullptr;
}

// Serves the receiver like the sign-in flow until `stop`: each request gets `answer_for`
// of it. Returns the requests in the order they were handed over.
std::vector<LoopbackRequest> serve(
    LoopbackReceiver& receiver, std::atomic<bool>& stop,
    std::function<LoopbackAnswer(const LoopbackRequest&)> answer_for) {
  std::vector<LoopbackRequest> seen;
  while (!stop) {
    const auto waited = receiver.next_request(200ms);
    EXPECT_NE(waited.kind, LoopbackWait::Kind::failed);
    if (waited.kind == LoopbackWait::Kind::request) {
      seen.push_back(waited.request);
      receiver.answer(answer_for(waited.request));
    }
  }
  return seen;
}

std::string request_for(std::string_view target) {
  return "GET " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: browser\r\n\r\n";
}

TEST(LoopbackReceiverContract, BindsALoopbackPortAndClosesItWhenDestroyed) {
  auto receiver = bind_receiver();
  ASSERT_TRUE(receiver);
  const std::uint16_t port = receiver->port();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(TestClient(port).connected());
  // Nothing has arrived: the wait simply ends.
  EXPECT_EQ(receiver->next_request(50ms).kind, LoopbackWait::Kind::nothing);
  receiver.reset();
  EXPECT_FALSE(TestClient(port).connected());
}

TEST(LoopbackReceiverContract, HandsOverTheRawTargetAndSendsTheAnswerAsGiven) {
  struct Case {
    const char* what;
    LoopbackAnswer answer;
  };
  const Case cases[] = {
      {"success page", kSuccessPage},
      {"wrong state", {400, {{"Content-Type", "text/plain; charset=UTF-8"}}, "잘못된 요청입니다."}},
      {"other path", {404, {}, ""}},
  };
  for (const Case& c : cases) {
    auto receiver = bind_receiver();
    ASSERT_TRUE(receiver);
    TestClient browser(receiver->port());
    const std::string target = "/oauth2redirect?state=a%2Bb+c&code=x%26y&code=2&e=%ED%95%9C";
    ASSERT_TRUE(browser.send_text(request_for(target)));
    LoopbackWait waited;
    while (waited.kind == LoopbackWait::Kind::nothing)
      waited = receiver->next_request(200ms);
    ASSERT_EQ(waited.kind, LoopbackWait::Kind::request) << c.what;
    EXPECT_EQ(waited.request.method, "GET");
    EXPECT_EQ(waited.request.target, target);
    receiver->answer(c.answer);

    const std::string answer = browser.read_all();
    const auto head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << c.what << ": " << answer;
    const std::string head = answer.substr(0, head_end + 2);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 " + std::to_string(c.answer.status) + " ")) << head;
    for (const auto& [name, value] : c.answer.headers)
      EXPECT_NE(head.find("\r\n" + name + ": " + value + "\r\n"), std::string::npos)
          << c.what << ": " << name << " in " << head;
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
    EXPECT_EQ(answer.substr(head_end + 4), c.answer.body) << c.what;
  }
}

// Several browsers' requests at once: each reaches the flow once, one at a time, and each
// browser gets the answer to its own request.
TEST(LoopbackReceiverContract, RequestsComeOneAtATimeAndAnswersGoToTheirOwnClients) {
  auto receiver = bind_receiver();
  ASSERT_TRUE(receiver);
  std::vector<std::unique_ptr<TestClient>> browsers;
  for (int i = 0; i < 5; ++i) {
    browsers.push_back(std::make_unique<TestClient>(receiver->port()));
    ASSERT_TRUE(browsers.back()->send_text(request_for("/r" + std::to_string(i))));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> answering{0};
  auto served = std::async(std::launch::async, [&] {
    return serve(*receiver, stop, [&](const LoopbackRequest& request) {
      EXPECT_EQ(++answering, 1);  // never two at once
      --answering;
      return LoopbackAnswer{200, {}, "for " + request.target};
    });
  });
  for (int i = 0; i < 5; ++i) {
    const std::string answer = browsers[i]->read_all();
    EXPECT_TRUE(answer.ends_with("\r\n\r\nfor /r" + std::to_string(i))) << answer;
  }
  stop = true;
  const auto seen = served.get();
  std::multiset<std::string> targets;
  for (const auto& request : seen)
    targets.insert(request.target);
  EXPECT_EQ(targets, (std::multiset<std::string>{"/r0", "/r1", "/r2", "/r3", "/r4"}));
}

// Whatever a browser would never send is the receiver's own business: it is answered with
// an error or closed, and only the well-formed request after it reaches the flow.
TEST(LoopbackReceiverContract, MalformedRequestsNeverReachTheFlow) {
  const std::string requests[] = {
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15),  // TLS
      "GET /oauth2redirect?state=" + std::string(200'000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /oauth2redirect HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200'000, 'b') + "\r\n\r\n",
      "POST /oauth2redirect?state=s&code=c HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
      "GET /oauth2redirect?state=s&code=c HTTP/9.9\r\nHost: x\r\n\r\n",
  };
  auto receiver = bind_receiver();
  ASSERT_TRUE(receiver);
  std::atomic<bool> stop{false};
  auto served = std::async(std::launch::async, [&] {
    return serve(*receiver, stop, [](const LoopbackRequest&) {
      return LoopbackAnswer{204, {}, ""};
    });
  });
  for (const std::string& text : requests) {
    TestClient client(receiver->port());
    client.send_text(text);
    const std::string answer = client.read_all();
    EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 4") ||
                answer.starts_with("HTTP/1.1 5"))
        << text.substr(0, 30) << " -> " << answer.substr(0, 40);
  }
  PlatformHttpClient http;
  const auto good =
      http.get("http://127.0.0.1:" + std::to_string(receiver->port()) + "/after", {}, 20s);
  stop = true;
  const auto seen = served.get();
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_EQ(good->status, 204);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/after");
}

#if defined(_WIN32)
// Clients on this machine that open connections and hold them, or send a request a byte at
// a time, cannot keep the browser's redirect out: every connection has a deadline for its
// whole request, and a new connection takes the slot of the oldest that is still sending
// its head. (The Linux receiver, GNU libmicrohttpd, refuses new connections while its 16
// slots are held and keeps a connection that trickles bytes: it cannot show this.)
TEST(LoopbackReceiverContract, HostileClientsCannotKeepTheRedirectOut) {
  auto receiver = bind_receiver();
  ASSERT_TRUE(receiver);
  const std::uint16_t port = receiver->port();
  std::atomic<bool> stop{false};
  auto served = std::async(std::launch::async, [&] {
    return serve(*receiver, stop, [](const LoopbackRequest&) { return kSuccessPage; });
  });

  // Twenty slow-loris clients: each keeps sending one more byte of its head.
  std::atomic<int> cut_off{0};
  std::atomic<int> connected{0};
  std::vector<std::thread> lorises;
  for (int i = 0; i < 20; ++i) {
    lorises.emplace_back([&] {
      TestClient loris(port);
      ++connected;
      const std::string head = "GET /oauth2redirect?state=" + std::string(100'000, 's');
      for (const char c : head) {
        if (!loris.send_text(std::string(1, c))) {
          ++cut_off;
          return;
        }
        std::this_thread::sleep_for(200ms);
      }
    });
  }
  while (connected < 20)
    std::this_thread::yield();
  // And twenty that connect and send nothing.
  std::vector<std::unique_ptr<TestClient>> idle;
  for (int i = 0; i < 20; ++i)
    idle.push_back(std::make_unique<TestClient>(port));

  PlatformHttpClient http;
  const auto redirect = http.get(
      "http://127.0.0.1:" + std::to_string(port) + "/oauth2redirect?state=s&code=c", {}, 20s);
  ASSERT_TRUE(redirect) << redirect.error().message;
  EXPECT_EQ(redirect->status, 200);
  EXPECT_EQ(redirect->body, kSuccessPage.body);

  // Each thread ends when the receiver has closed its connection.
  for (auto& loris : lorises)
    loris.join();
  EXPECT_EQ(cut_off, 20);
  stop = true;
  const auto seen = served.get();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/oauth2redirect?state=s&code=c");
}

// Even with slots to spare, a client that keeps sending its head a byte at a time is cut
// off at its request's deadline rather than kept for as long as it trickles.
TEST(LoopbackReceiverContract, ATricklingClientIsCutOffAtItsDeadline) {
  auto receiver = bind_receiver();
  ASSERT_TRUE(receiver);
  TestClient loris(receiver->port());
  ASSERT_TRUE(loris.connected());
  const std::string head = request_for("/oauth2redirect?state=" + std::string(100'000, 's'));
  std::size_t sent = 0;
  while (sent < head.size() && loris.send_text(head.substr(sent, 1))) {
    ++sent;
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_LT(sent, head.size());
  EXPECT_EQ(receiver->next_request(0ms).kind, LoopbackWait::Kind::nothing);
}
#endif

}  // namespace
}  // namespace vantor::testing
