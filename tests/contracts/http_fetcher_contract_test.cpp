// What every platform's download client must do, against a local server that answers as a
// test tells it: the body and its chunks, redirects followed within reason, the time
// limits, the cap, and http(s) only.
#include <gtest/gtest.h>

#include <numeric>

#include "platform_ports.hpp"
#include "support/test_http_server.hpp"

namespace vantor::testing {
namespace {

using namespace std::chrono_literals;

// One progress report. The length is that of the piece just received, not a running total;
// declared is empty when the answer announced no length.
struct Chunk {
  std::uint64_t length;
  std::optional<std::uint64_t> declared;
};

// Copies by pointer and size, so a zero byte would not cut the text short.
std::string text_of(const Bytes& bytes) {
  const auto view = bytes.view();
  return {reinterpret_cast<const char*>(view.data()), view.size()};
}

// 300 KB that no two offsets share a pattern of.
std::string package_bytes() {
  // Counts upwards as "0,1,2,..." and stops after the number that reaches the limit, so the text
  // runs slightly over: it ends with "51851," at 300,002 bytes.
  std::string text;
  for (int i = 0; text.size() < 300'000; ++i)
    text += std::to_string(i) + ",";
  return text;
}

TEST(HttpFetcherContract, ChunksAddUpToTheBodyWithItsDeclaredLength) {
  const std::string body = package_bytes();
  std::string chunked;
  // Builds the chunked transfer coding by hand: size in hex, line break, data, line break. The
  // 300,002 bytes become four pieces of 70,000 (written 11170) and one of 20,002 (written 4e22);
  // the zero-size chunk after the loop marks the end.
  for (std::size_t at = 0; at < body.size(); at += 70'000) {
    const std::string piece = body.substr(at, 70'000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", piece.size());
    chunked += std::string(size) + "\r\n" + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  struct Case {
    const char* what;
    std::string head;
    std::string rest;
    std::optional<std::uint64_t> declared;
  };
  // The same body is framed in three ways. Only the first announces a length, so only there may
  // the callback report one; the head is built with an empty body and the real size because the
  // body follows in separate writes.
  const Case cases[] = {
      {"declared length", http_answer(200, "", {}, body.size()), body, body.size()},
      {"chunked", http_answer(200, "", {{"Transfer-Encoding", "chunked"}}), chunked, {}},
      {"ends with the connection", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", body, {}},
  };
  for (const Case& c : cases) {
    TestHttpServer server([&](const TestRequest&, TestReply& reply) {
      // In several writes with pauses, so that the body arrives in several chunks.
      reply.send(c.head);
      // The plain body goes out as six writes of 50,000 bytes and one of 2. For the chunked case
      // these cuts do not line up with the 70,000-byte pieces, so the client must join framing
      // across reads. A failed send or pause ends the handler early.
      for (std::size_t at = 0; at < c.rest.size(); at += 50'000) {
        if (!reply.send(std::string_view(c.rest).substr(at, 50'000)) || !reply.pause(20ms))
          return;
      }
    });
    PlatformHttpFetcher fetcher;
    HttpFetch request;
    request.url = server.url("/package.tar.gz");
    request.headers = {{"Accept", "application/octet-stream"},
                       {"User-Agent", "VantorOffice/0.4.7 (test; x86_64)"}};
    // One gibibyte, far above the body, so the cap plays no part in this test.
    request.max_bytes = std::uint64_t{1} << 30;
    std::vector<Chunk> chunks;
    const auto fetched = fetcher.fetch(request, [&](std::uint64_t length, auto declared) {
      chunks.push_back({length, declared});
    });
    ASSERT_TRUE(fetched) << c.what << ": " << fetched.error().message;
    EXPECT_EQ(fetched->status, 200) << c.what;
    EXPECT_EQ(text_of(*fetched->body), body) << c.what;
    ASSERT_FALSE(chunks.empty()) << c.what;
    EXPECT_GT(chunks.size(), 1u) << c.what;
    // The lengths must count body bytes alone: for the chunked answer the size lines and line
    // breaks are left out of the sum. The 64-bit start value keeps the addition in 64 bits.
    EXPECT_EQ(
        std::accumulate(chunks.begin(), chunks.end(), std::uint64_t{0},
                        [](std::uint64_t sum, const Chunk& chunk) { return sum + chunk.length; }),
        body.size())
        << c.what;
    // The declared length, or its absence, has to be the same in every report, not just the first.
    for (const Chunk& chunk : chunks)
      EXPECT_EQ(chunk.declared, c.declared) << c.what;
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/package.tar.gz");
    EXPECT_EQ(seen[0].header("Accept"), "application/octet-stream");
    EXPECT_EQ(seen[0].header("User-Agent"), "VantorOffice/0.4.7 (test; x86_64)");
  }
}

TEST(HttpFetcherContract, AnyStatusIsAnAnswerAndNoCallbackIsNeeded) {
  TestHttpServer server([](const TestRequest&, TestReply& reply) {
    reply.send(http_answer(404, "no such release"));
  });
  PlatformHttpFetcher fetcher;
  HttpFetch request;
  request.url = server.url("/latest.json");
  request.max_bytes = 1 << 20;
  // A null callback is allowed, and the 404 still counts as a successful fetch with its body kept.
  const auto fetched = fetcher.fetch(request, nullptr);
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->status, 404);
  EXPECT_EQ(text_of(*fetched->body), "no such release");
}

// Release services hand packages over through redirects; an endless chain still ends.
TEST(HttpFetcherContract, RedirectsAreFollowedButNotForEver) {
  // The number after "/loop/" starts at index 6, so "/loop/7" redirects to "/loop/8" and each hop
  // has a new address. A client that only detects repeated addresses would not stop here; it has
  // to count hops.
  TestHttpServer server([](const TestRequest& request, TestReply& reply) {
    if (request.target == "/download")
      reply.send(http_answer(302, "", {{"Location", "/files/package"}}));
    else if (request.target == "/files/package")
      reply.send(http_answer(200, "the package"));
    else  // "/loop/N" goes on to "/loop/N+1"
      reply.send(http_answer(
          302, "",
          {{"Location", "/loop/" + std::to_string(std::stoi(request.target.substr(6)) + 1)}}));
  });
  PlatformHttpFetcher fetcher;
  HttpFetch request;
  request.url = server.url("/download");
  request.max_bytes = 1 << 20;
  const auto fetched = fetcher.fetch(request, nullptr);
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(text_of(*fetched->body), "the package");

  request.url = server.url("/loop/0");
  EXPECT_FALSE(fetcher.fetch(request, nullptr));
  // The server's list covers both fetches: two requests for the download, then at most eleven for
  // the loop, which is the first one plus ten redirects.
  EXPECT_LE(server.requests().size(), 2u + 11u);
}

// Without its limits a download from these servers would wait until the server stops.
TEST(HttpFetcherContract, TheWholeLimitAndTheStallLimitFire) {
  // Bytes keep coming, so only the whole-exchange limit can end this one.
  TestHttpServer trickling([](const TestRequest&, TestReply& reply) {
    reply.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    // At one byte per 100 ms the declared 100,000 bytes would take close to three hours. The loop
    // ends once a send or pause fails.
    while (reply.send("x") && reply.pause(100ms)) {
    }
  });
  PlatformHttpFetcher fetcher;
  HttpFetch request;
  request.url = trickling.url("/package");
  request.max_bytes = 1 << 20;
  // About fifteen bytes can arrive in this time, each soon after the last, so no gap is long
  // enough to look like a stall.
  request.limit = 1500ms;
  EXPECT_FALSE(fetcher.fetch(request, nullptr));

  // Part of the body, then nothing: the stall limit ends it though no whole limit is set.
  TestHttpServer stalling([](const TestRequest&, TestReply& reply) {
    reply.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'));
    reply.pause(10min);
  });
  // And one that never answers at all.
  TestHttpServer silent([](const TestRequest&, TestReply& reply) { reply.pause(10min); });
  // The two servers stall at different stages, one after 1,000 body bytes and one before any
  // status line, and the same one-second limit must end both.
  for (const TestHttpServer* server : {&stalling, &silent}) {
    HttpFetch stalled;
    stalled.url = server->url("/package");
    stalled.max_bytes = 1 << 20;
    stalled.stall_limit = 1s;
    EXPECT_FALSE(fetcher.fetch(stalled, nullptr));
  }
}

TEST(HttpFetcherContract, ABodyOverTheCapOrShortOfItsLengthFails) {
  constexpr std::uint64_t kCap = 100'000;
  const std::string at_cap(kCap, 'x');
  struct Case {
    const char* what;
    std::string answer;
    bool succeeds;
  };
  // The cap is inclusive: 100,000 bytes pass and 100,001 fail, whether or not the length was
  // announced. A body that ends early is an error rather than a short result: "only ten b" is 10
  // bytes against a declared 100.
  const Case cases[] = {
      {"exactly the cap", http_answer(200, at_cap), true},
      {"one byte over, length declared", http_answer(200, at_cap + "x"), false},
      {"one byte over, no length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + at_cap + "x",
       false},
      // The server claims a length within the cap and sends more: only the declared bytes
      // are the body.
      {"more than declared", http_answer(200, at_cap + "tail", {}, kCap), true},
      {"shorter than declared", http_answer(200, "only ten b", {}, 100), false},
      {"declared over the cap, nothing sent", http_answer(200, "", {}, kCap * 1000), false},
  };
  for (const Case& c : cases) {
    TestHttpServer server([&](const TestRequest&, TestReply& reply) { reply.send(c.answer); });
    PlatformHttpFetcher fetcher;
    HttpFetch request;
    request.url = server.url("/package");
    request.max_bytes = kCap;
    const auto fetched = fetcher.fetch(request, nullptr);
    EXPECT_EQ(fetched.has_value(), c.succeeds) << c.what;
    if (fetched && c.succeeds) {
      // Comparing the whole text, not just its size, shows that "tail" was dropped and nothing
      // else was changed.
      EXPECT_EQ(text_of(*fetched->body), at_cap) << c.what;
    }
  }
}

TEST(HttpFetcherContract, OtherSchemesAreRefused) {
  TestHttpServer server(
      [](const TestRequest&, TestReply& reply) { reply.send(http_answer(200, "served")); });
  // Most of the addresses below name this live server, so a client that ignored the scheme and
  // connected anyway would show up in its request list. The last one has no scheme at all.
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  PlatformHttpFetcher fetcher;
  for (const std::string& url : std::vector<std::string>{
           "file:///etc/passwd", "file:///C:/Windows/win.ini", "ftp://" + authority + "/",
           "gopher://" + authority + "/", "dict://" + authority + "/x", "//" + authority + "/"}) {
    HttpFetch request;
    request.url = url;
    request.max_bytes = 1 << 20;
    EXPECT_FALSE(fetcher.fetch(request, nullptr)) << url;
  }
  // A failed fetch alone would not prove that nothing was sent; the empty list shows that no
  // request reached the server.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace vantor::testing
