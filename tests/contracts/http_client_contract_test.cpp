// What every platform's sign-in HTTP client must do, against a local server that answers
// as a test tells it: the request as sent, any status as an answer, no redirect followed,
// the whole-exchange limit, the body cap and http(s) only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "platform_ports.hpp"
#include "support/test_http_server.hpp"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kCap = 1024 * 1024;

TEST(HttpClientContract, GetSendsItsHeadersAndAnyStatusIsAnAnswer) {
  for (const int status : {200, 404, 503}) {
    TestHttpServer server([&](const TestRequest&, TestReply& reply) {
      reply.send(http_answer(status, R"({"issuer":"x"})", {{"Content-Type", "application/json"}}));
    });
    PlatformHttpClient http;
    const auto response = http.get(server.url("/.well-known/openid-configuration?a=1"),
                                   {{"Accept", "application/json"}, {"X-Probe", "양"}}, 10s);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->body, R"({"issuer":"x"})");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/.well-known/openid-configuration?a=1");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].header("X-Probe"), "양");
    EXPECT_EQ(seen[0].header("User-Agent"), "VantorOffice/0.4.7");
  }
}

TEST(HttpClientContract, PostFormSendsTheFormAsItsBody) {
  TestHttpServer server([](const TestRequest& request, TestReply& reply) {
    reply.send(http_answer(200, "{\"got\":\"" + request.body + "\"}"));
  });
  PlatformHttpClient http;
  const std::string form = "grant_type=authorization_code&code=a%2Bb+c&redirect_uri=http%3A%2F%2F1";
  const auto response =
      http.post_form(server.url("/token"), form, {{"Accept", "application/json"}}, 10s);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, form);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].header("Content-Length"), std::to_string(form.size()));
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
}

// A provider's redirect is its answer: sign-in must never be carried to another address.
TEST(HttpClientContract, RedirectIsTheAnswerNotFollowed) {
  TestHttpServer server([](const TestRequest& request, TestReply& reply) {
    if (request.target == "/start")
      reply.send(http_answer(302, "moved", {{"Location", "/elsewhere"}}));
    else
      reply.send(http_answer(200, "followed"));
  });
  PlatformHttpClient http;
  const auto got = http.get(server.url("/start"), {}, 10s);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 302);
  EXPECT_EQ(got->body, "moved");
  const auto posted = http.post_form(server.url("/start"), "a=b", {}, 10s);
  ASSERT_TRUE(posted) << posted.error().message;
  EXPECT_EQ(posted->status, 302);
  for (const auto& request : server.requests())
    EXPECT_EQ(request.target, "/start");
}

// The limit bounds the whole exchange: a server that never answers, or one that keeps
// sending a byte now and then, cannot hold the caller past it (without the limit each of
// these would wait until the server stops).
TEST(HttpClientContract, TheWholeExchangeLimitEndsSilentAndTricklingServers) {
  const TestHandler silent = [](const TestRequest&, TestReply& reply) { reply.pause(10min); };
  const TestHandler trickling_head = [](const TestRequest&, TestReply& reply) {
    for (const char c : std::string("HTTP/1.1 200 OK\r\nX-Slow: ") + std::string(10'000, 'a')) {
      if (!reply.send(std::string(1, c)) || !reply.pause(100ms))
        return;
    }
  };
  const TestHandler trickling_body = [](const TestRequest&, TestReply& reply) {
    reply.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    while (reply.send("x") && reply.pause(100ms)) {
    }
  };
  for (const auto* handler : {&silent, &trickling_head, &trickling_body}) {
    TestHttpServer server(*handler);
    PlatformHttpClient http;
    const auto got = http.get(server.url("/"), {}, 700ms);
    EXPECT_FALSE(got) << got->status;
    const auto posted = http.post_form(server.url("/"), "a=b", {}, 700ms);
    EXPECT_FALSE(posted) << posted->status;
  }
}

TEST(HttpClientContract, AnAnswerOverTheCapOrShortOfItsLengthFails) {
  struct Case {
    const char* what;
    std::string answer;
    bool succeeds;
  };
  const std::string at_cap(kCap, 'x');
  const Case cases[] = {
      {"exactly the cap", http_answer(200, at_cap), true},
      {"one byte over, length declared", http_answer(200, at_cap + "x"), false},
      // No length: the body ends when the connection does.
      {"one byte over, no length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + at_cap + "x",
       false},
      {"shorter than declared", http_answer(200, "only ten b", {}, 100), false},
  };
  for (const Case& c : cases) {
    TestHttpServer server([&](const TestRequest&, TestReply& reply) { reply.send(c.answer); });
    PlatformHttpClient http;
    const auto got = http.get(server.url("/"), {}, 20s);
    EXPECT_EQ(got.has_value(), c.succeeds) << c.what;
    if (got && c.succeeds) {
      EXPECT_EQ(got->body.size(), kCap) << c.what;
    }
  }
}

// Only http and https are spoken: a request for another scheme never leaves, even when it
// names the local server.
TEST(HttpClientContract, OtherSchemesAreRefused) {
  TestHttpServer server(
      [](const TestRequest&, TestReply& reply) { reply.send(http_answer(200, "served")); });
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  PlatformHttpClient http;
  for (const std::string& url : std::vector<std::string>{
           "file:///etc/passwd", "file:///C:/Windows/win.ini", "ftp://" + authority + "/",
           "gopher://" + authority + "/", "telnet://" + authority, "dict://" + authority + "/x",
           "javascript:alert(1)", "//" + authority + "/"}) {
    EXPECT_FALSE(http.get(url, {}, 5s)) << url;
    EXPECT_FALSE(http.post_form(url, "a=b", {}, 5s)) << url;
  }
  EXPECT_TRUE(server.requests().empty());
}

// TLS is verified against the system's authorities: a server with a certificate nobody
// vouches for is refused. The fixture (a Node.js server with a certificate made by openssl
// when the tests run) writes its two ports, plain and TLS, to the file named here.
TEST(HttpClientContract, AnUntrustedCertificateIsRefused) {
  const char* ports_file = std::getenv("VANTOR_TLS_FIXTURE");
  if (ports_file == nullptr)
    GTEST_SKIP() << "no TLS fixture: run the test through ctest";
  std::ifstream in(ports_file);
  int plain = 0;
  int secure = 0;
  in >> plain >> secure;
  ASSERT_GT(secure, 0) << "the TLS fixture wrote no ports to " << ports_file;
  PlatformHttpClient http;
  // The fixture is up and answering ...
  const auto reachable = http.get("http://127.0.0.1:" + std::to_string(plain) + "/", {}, 20s);
  ASSERT_TRUE(reachable) << reachable.error().message;
  EXPECT_EQ(reachable->body, "plain");
  // ... but its certificate is its own.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    const auto refused = http.get("https://" + host + ":" + std::to_string(secure) + "/", {}, 20s);
    EXPECT_FALSE(refused) << host << " answered " << refused->status << " " << refused->body;
    if (!refused) {
      std::cout << host << ": " << refused.error().message << "\n";
    }
  }
}

}  // namespace
}  // namespace vantor::testing
