// The site scheme: requests of the app origin answered from the site folder through the
// core's server, with its status, reason and headers, and bodies read from the file while
// the web view takes them; the bridge's folder never served from the site.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/serve/site_server.hpp"
#include "transport_world.hpp"

namespace vantor::windows_edition::testing {
namespace {

using SiteScheme_ = TransportWorld;

// The bytes of PatternStream from offset 0, as a string that can be written to a site file and
// compared with what is served.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(PatternStream::byte_at(i));
  return bytes;
}

TEST_F(SiteScheme_, AnswersWithTheServersStatusReasonHeadersAndBody) {
  write_site_file("index.html", "<p>hi</p>");
  write_site_file("data.bin", "0123456789");
  struct Case {
    std::string method;
    std::string path;
    HeaderList headers;
    int status;
    std::string body;
    std::vector<std::string> lines_after_fixed;  // after the three fixed headers
  };
  // The file data.bin has offsets 0 to 9 and ranges include both ends, so 2-4 gives "234" and a
  // length of 3, while 10- starts just past the last byte and gives 416. The range header is
  // written in two ways because its name is matched in any case. HEAD states the length of 10 but
  // sends no body.
  const std::vector<Case> cases = {
      {"GET",
       "/index.html",
       {},
       200,
       "<p>hi</p>",
       {"Content-Type: text/html; charset=utf-8", "Accept-Ranges: bytes", "Content-Length: 9"}},
      {"GET",
       "/?query",
       {},
       200,
       "<p>hi</p>",
       {"Content-Type: text/html; charset=utf-8", "Accept-Ranges: bytes", "Content-Length: 9"}},
      {"GET",
       "/data.bin",
       {{"range", "bytes=2-4"}},
       206,
       "234",
       {"Content-Type: application/octet-stream", "Accept-Ranges: bytes",
        "Content-Range: bytes 2-4/10", "Content-Length: 3"}},
      {"GET", "/data.bin", {{"Range", "bytes=10-"}}, 416, "", {"Content-Range: bytes */10"}},
      {"HEAD",
       "/data.bin",
       {},
       200,
       "",
       {"Content-Type: application/octet-stream", "Accept-Ranges: bytes", "Content-Length: 10"}},
      {"GET", "/missing.js", {}, 404, "not found", {"Content-Type: text/plain; charset=utf-8"}},
      {"POST",
       "/index.html",
       {},
       405,
       "method not allowed",
       {"Content-Type: text/plain; charset=utf-8"}},
      {"GET",
       "/a/../index.html",
       {},
       403,
       "forbidden",
       {"Content-Type: text/plain; charset=utf-8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    // The path goes in unchanged, so "/a/../index.html" reaches the server with its dots and is
    // refused, even though it would lead to a file that exists.
    const Served served = request("w1", c.method, "https://vantor.localhost" + c.path, c.headers);
    EXPECT_EQ(served.status, c.status);
    EXPECT_EQ(served.reason, wide_from_utf8(std::string(reason_phrase(c.status))));
    // If reason_phrase knew no text for a status, both sides above would be empty and equal. This
    // catches that.
    EXPECT_FALSE(served.reason.empty());
    EXPECT_EQ(served.body, c.body);
    std::vector<std::string> expected = {"Content-Security-Policy: " + content_security_policy(),
                                         "X-Content-Type-Options: nosniff",
                                         "Cache-Control: no-cache"};
    expected.insert(expected.end(), c.lines_after_fixed.begin(), c.lines_after_fixed.end());
    // Compares the whole list in order, so an extra, missing or moved header fails as well as a
    // wrong value.
    EXPECT_EQ(served.header_lines, expected);
  }
}

TEST_F(SiteScheme_, ReadsALargeFileFromDiskWhileTheWebViewTakesIt) {
  // 24 MiB, or 25,165,824 bytes.
  constexpr std::size_t kSize = std::size_t{24} << 20;
  write_site_file("engine.wasm", pattern(kSize));
  // The request helper returns a body that has already been read. This test needs the stream while
  // it is still unread, so it builds the event arguments itself.
  auto request_made = make_double<FakeRequest>(L"https://vantor.localhost/engine.wasm", L"GET",
                                               HeaderList{}, nullptr);
  auto args = make_double<FakeResourceArgs>(request_made);
  scheme.handle("w1", args.Get());
  // The answer comes after handle has returned, and the completed deferral is the sign that the
  // response is set. The deferral is tested for null first, as it may not have been taken yet.
  ASSERT_TRUE(ui.run_until([&] { return args->deferral && args->deferral->completions > 0; }));
  ASSERT_TRUE(args->response);
  IStream* body = args->response->content.Get();
  ASSERT_NE(body, nullptr);
  STATSTG stat{};
  // The full size must be known before anything is read. STATFLAG_NONAME leaves out the name,
  // which the caller would otherwise have to free.
  ASSERT_EQ(body->Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, kSize);

  // The response is out, its body not read yet: the file's tail changes on disk now. A body
  // read piece by piece from the file gives the new tail; one held in memory, the old.
  const std::string new_tail = "NEW-TAIL-BYTES!!";
  {
    // Mode r+b overwrites in place without cutting the file. On Windows it also fails if a handle
    // still open on the file does not share writing.
    std::FILE* file = _wfopen((folder / "site" / "engine.wasm").c_str(), L"r+b");
    ASSERT_NE(file, nullptr);
    // The tail is 16 bytes, so writing starts at offset 25,165,808 and the file keeps its size.
    std::fseek(file, static_cast<long>(kSize - new_tail.size()), SEEK_SET);
    std::fwrite(new_tail.data(), 1, new_tail.size(), file);
    std::fclose(file);
  }
  const std::string read = read_stream(body, 256 * 1024);
  ASSERT_EQ(read.size(), kSize);
  // The start was not touched on disk and must still hold the old pattern.
  EXPECT_EQ(read.substr(0, 1 << 20), pattern(1 << 20));
  EXPECT_EQ(read.substr(kSize - new_tail.size()), new_tail);
  // Starts at 1 so that the check below proves Read set it to 0 at the end of the stream.
  ULONG got = 1;
  char after = 0;
  EXPECT_EQ(body->Read(&after, 1, &got), S_FALSE);
  EXPECT_EQ(got, 0u);
}

TEST_F(SiteScheme_, NeverServesTheBridgeFolderFromTheSite) {
  const std::string ticket = "0123456789abcdef0123456789abcdef";
  // These files really exist in the site folder, so a request that slipped through to the site
  // would return their text and be noticed.
  write_site_file(".vantor/bytes/" + ticket, "site secret");
  write_site_file(".vantor/upload/" + ticket, "site secret");
  write_site_file(".vantor/x", "site secret");
  // Begins with the same letters as the bridge's folder but is another folder, so a plain prefix
  // test would wrongly refuse it.
  write_site_file(".vantorish/a.txt", "plain site file");
  // Different spellings of one folder: an encoded dot, doubled slashes, a "." segment, capitals,
  // and a trailing dot or space. Windows ignores case and drops such trailing characters in file
  // names, so these too could lead to the folder on disk.
  for (const std::string& path :
       {"/.vantor/bytes/" + ticket, "/.vantor/upload/" + ticket, "/%2Evantor/bytes/" + ticket,
        std::string("/%2evantor/x"), std::string("//./.vantor/x"), std::string("/.VANTOR/x"),
        std::string("/.vantor./x"), std::string("/.vantor%20/x"), std::string("/.vantor")}) {
    SCOPED_TRACE(path);
    const Served served = request("w1", "GET", "https://vantor.localhost" + path);
    // The bridge's refusal (an upload address refuses a GET as a method it does not take).
    EXPECT_EQ(served.status, path.starts_with("/.vantor/upload/") ? 405 : 404);
    EXPECT_EQ(served.body.find("secret"), std::string::npos);
    // The site server's answers carry this header even when they are errors, as the first test
    // shows, so its absence tells that the bridge answered.
    EXPECT_FALSE(served.header("Content-Security-Policy"));  // not the site server's answer
  }
  const Served beside = request("w1", "GET", "https://vantor.localhost/.vantorish/a.txt");
  EXPECT_EQ(beside.status, 200);
  EXPECT_EQ(beside.body, "plain site file");
}

TEST_F(SiteScheme_, LeavesOtherOriginsToTheWebView) {
  write_site_file("index.html", "<p>hi</p>");
  // Each address misses the app origin in one way: another host, a longer host that begins with
  // the right one, a port, and another scheme. The file exists, so an address taken by mistake
  // would get an answer.
  for (const char* uri :
       {"https://example.com/index.html", "https://vantor.localhost.example.com/index.html",
        "https://vantor.localhost:8443/index.html", "http://vantor.localhost/index.html"}) {
    SCOPED_TRACE(uri);
    auto request_made =
        make_double<FakeRequest>(wide_from_utf8(uri), L"GET", HeaderList{}, nullptr);
    auto args = make_double<FakeResourceArgs>(request_made);
    scheme.handle("w1", args.Get());
    // Gives a late answer the chance to appear. With neither a deferral nor a response, the
    // request is left for the web view to load by itself.
    ui.drain();
    EXPECT_FALSE(args->deferral);
    EXPECT_FALSE(args->response);
  }
  // Scheme and host are matched in any case, so this one does belong to the app.
  EXPECT_EQ(request("w1", "GET", "HTTPS://VANTOR.LOCALHOST/index.html").status, 200);
}

}  // namespace
}  // namespace vantor::windows_edition::testing
