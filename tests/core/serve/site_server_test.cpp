/*
 * Checks how serve() turns a method, an address and headers into a status, headers and a body. The
 * fixture builds a small site beside files that must stay out of reach and sets the SiteRoot cell;
 * request() and get() pass that cell to serve(), and expect_common_shape() holds what all
 * responses share. The cases also fix the order of refusals: a missing root first, then the host,
 * then the method. Large bodies are read from their open file while being sent, so the later tests
 * read them in pieces, take bytes from the file directly and shrink it midway.
 */
#include "core/serve/site_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_ports.hpp"

namespace vantor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Pair;
using vantor::testing::TempDir;

// Written out here and not taken from content_security_policy(), so that a changed directive fails
// a test. The pieces join into one string, which is why a break between two words keeps its space
// inside the quotes.
const std::string kPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' "
    "'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self' "
    "blob: data:; worker-src 'self' blob:; frame-src 'self' blob:; object-src 'none'; "
    "base-uri 'self'; form-action 'self'; frame-ancestors 'self'";

std::string expected_reason(int status) {
  static const std::map<int, std::string> kReasons = {{200, "OK"},
                                                      {206, "Partial Content"},
                                                      {400, "Bad Request"},
                                                      {403, "Forbidden"},
                                                      {404, "Not Found"},
                                                      {405, "Method Not Allowed"},
                                                      {416, "Range Not Satisfiable"},
                                                      {500, "Internal Server Error"}};
  // at() throws for a status that is not in the table, so an unexpected status fails the test
  // instead of comparing with an empty phrase.
  return kReasons.at(status);
}

// The three headers that lead every response, success or error, and its reason phrase.
void expect_common_shape(const SiteResponse& response) {
  // Protects the indexing below. A fatal failure leaves only this helper, not the test that called
  // it; a caller that has to stop wraps the call in ASSERT_NO_FATAL_FAILURE.
  ASSERT_GE(response.headers.size(), 3u);
  EXPECT_EQ(response.headers[0],
            (std::pair<std::string, std::string>{"Content-Security-Policy", kPolicy}));
  EXPECT_EQ(response.headers[1],
            (std::pair<std::string, std::string>{"X-Content-Type-Options", "nosniff"}));
  EXPECT_EQ(response.headers[2],
            (std::pair<std::string, std::string>{"Cache-Control", "no-cache"}));
  EXPECT_EQ(response.reason_phrase, expected_reason(response.status));
}

// Compares names exactly, letter case included, and returns the first match. The marker "<absent>"
// keeps a missing header apart from one with an empty value.
std::string header(const SiteResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name)
      return value;
  }
  return "<absent>";
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  // Binary mode keeps the bytes as given, since the tests compare sizes and offsets. The stream
  // closes when the function returns, so the content can be read back straight away.
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A small site beside a secret folder and a sibling whose name starts with the site's.
class SiteServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests set the root directly and not through establish_site_root, so links in the
    // temporary folder's own path have to be resolved here.
    base_ = fs::canonical(temp_.path());
    site_ = base_ / "site";
    write("index.html", "<root index>");
#if !defined(_WIN32)
    // Another file only where names keep their letter case.
    write("index.HTML", "<upper index>");
#endif
    write("sub/index.html", "<sub index>");
    write("ten.bin", "0123456789");
    write("empty.txt", "");
    // A folder with the name of a script: asking for the folder itself gives 404, while the file
    // inside it is served.
    write("dir.js/inner.js", "inner");
    write("a/b.txt", "a-b");
    write("README", "readme");
    write("archive.tar.gz", "gz");
    write("app.webmanifest", "{}");
    write(".hidden", "hidden");
    write("a b.txt", "spaced");
    // The UTF-8 bytes of a two-syllable Hangul name. The path cases request it as
    // %ED%95%9C%EA%B8%80.txt.
    write("\xED\x95\x9C\xEA\xB8\x80.txt", "hangul");
    // This name and the next hold a percent sign that starts no valid escape. Such a sign is taken
    // literally, so both files can be requested by their plain names.
    write("100%", "percent");
    write("%zz", "percent-zz");
    // The contents SECRET and EVIL occur in no file of the site, so finding either in a body
    // proves that a request got out.
    write_file(base_ / "outside" / "secret.txt", "SECRET");
    write_file(base_ / "site-evil" / "page.html", "EVIL");
    // This standard library makes no links on Windows; the cases that need them say so.
    std::error_code no_links;
    // Relative targets are resolved from the folder that holds the link, so "../outside" leaves
    // the site by one step. The error code keeps a platform without links from ending the set-up
    // with an exception.
    fs::create_symlink("../outside/secret.txt", site_ / "link-out.txt", no_links);
    fs::create_symlink("../outside", site_ / "link-dir", no_links);
    fs::create_symlink("../site-evil/page.html", site_ / "link-evil.html", no_links);
    fs::create_symlink("sub/index.html", site_ / "alias.js", no_links);
    // Points to itself, so it can never be resolved. The request has to end in 404 and not in an
    // endless search.
    fs::create_symlink("loop", site_ / "loop", no_links);
#if !defined(_WIN32)
    ASSERT_FALSE(no_links) << no_links.message();
#endif
    ASSERT_TRUE(root_.set(site_));
  }

  void write(const std::string& relative, const std::string& content) {
    write_file(site_ / relative, content);
  }

  // Takes the whole address, for the tests that vary the host or the method.
  SiteResponse request(const std::string& method, const std::string& uri, HeaderList headers = {}) {
    return serve(root_, SiteRequest{method, uri, std::move(headers)});
  }
  // The path is appended as it stands, so the caller writes any escapes, query or fragment itself.
  // An empty path gives an address that ends right after the host.
  SiteResponse get(const std::string& path, HeaderList headers = {}) {
    return request("GET", "vantor://localhost" + path, std::move(headers));
  }

  TempDir temp_;
  fs::path base_;
  fs::path site_;
  SiteRoot root_;
};

TEST(ContentSecurityPolicy, IsTheTwelveDirectivesInOrder) {
  EXPECT_EQ(content_security_policy(), kPolicy);
}

// The folders need not exist: the cell stores what it is given, and resolving and checking the
// folder is left to establish_site_root.
TEST(SiteRootCell, IsSetOnceAndKeepsTheFirstValue) {
  SiteRoot root;
  EXPECT_FALSE(root.get().has_value());
  EXPECT_TRUE(root.set("/srv/first"));
  EXPECT_FALSE(root.set("/srv/second"));
  EXPECT_EQ(root.get(), fs::path("/srv/first"));
}

TEST(SiteRootCell, ExactlyOneOfManyRacingWritersWins) {
  SiteRoot root;
  std::atomic<int> winners{0};
  std::atomic<int> winner_index{-1};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing its own copy while the
    // threads run.
    threads.emplace_back([&, i] {
      if (root.set("/srv/" + std::to_string(i))) {
        ++winners;
        // Only a thread whose set() returned true gets here, so with a single winner this is the
        // index behind the stored path.
        winner_index = i;
      }
    });
  }
  // All the writers must have finished before the results are compared.
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(root.get(), fs::path("/srv/" + std::to_string(winner_index.load())));
}

TEST(EstablishSiteRoot, StoresTheCanonicalSiteFolder) {
#if defined(_WIN32)
  GTEST_SKIP() << "this standard library makes no links on Windows";
#endif
  TempDir temp;
  const fs::path base = fs::canonical(temp.path());
  // establish_site_root is given the program folder and adds "site" itself.
  fs::create_directories(base / "program" / "site");
  fs::create_directories(base / "other");
  fs::create_directory_symlink(base / "program", base / "via-link");

  // Three spellings of one folder: direct, through a parent step and through a link. All of them
  // must store the same resolved path, otherwise later comparisons against the root would depend
  // on how the program was started.
  for (const fs::path& folder :
       {base / "program", base / "other" / ".." / "program", base / "via-link"}) {
    SCOPED_TRACE(folder.string());
    // A cell can be set only once, so each spelling needs its own.
    SiteRoot root;
    auto result = establish_site_root(root, folder);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, base / "program" / "site");
    EXPECT_EQ(root.get(), base / "program" / "site");
  }
}

TEST(EstablishSiteRoot, WithoutAResourceFolderUsesTheWorkingDirectory) {
  TempDir temp;
  const fs::path base = fs::canonical(temp.path());
  fs::create_directories(base / "site");
  // The working directory belongs to the whole process, so it is remembered here and put back at
  // the end for the tests that follow.
  const fs::path previous = fs::current_path();
  fs::current_path(base);
  // No folder at all and an empty path mean the same: look for "site" under the working directory.
  for (const std::optional<fs::path>& folder :
       {std::optional<fs::path>{}, std::optional{fs::path{}}}) {
    SiteRoot root;
    auto result = establish_site_root(root, folder);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(root.get(), base / "site");
  }
  fs::current_path(previous);
}

TEST(EstablishSiteRoot, FailsAndStoresNothingWhenTheSiteIsNotAFolder) {
  TempDir temp;
  const fs::path base = fs::canonical(temp.path());
  fs::create_directories(base / "missing");
  // Here the name "site" exists but is a regular file, so finding the path is not enough.
  write_file(base / "file" / "site", "not a folder");

  SiteRoot missing;
  auto result = establish_site_root(missing, base / "missing");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, std::errc::no_such_file_or_directory);
  // A failed attempt leaves the cell unset, so serve() would go on answering 500.
  EXPECT_FALSE(missing.get().has_value());

  SiteRoot file;
  result = establish_site_root(file, base / "file");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, std::errc::not_a_directory);
  EXPECT_FALSE(file.get().has_value());
}

TEST(EstablishSiteRoot, RefusesToReplaceARootAlreadySet) {
  TempDir temp;
  const fs::path base = fs::canonical(temp.path());
  // A valid site folder is there, so the refusal can only come from the cell that is already set.
  fs::create_directories(base / "site");
  SiteRoot root;
  ASSERT_TRUE(root.set("/srv/earlier"));
  auto result = establish_site_root(root, base);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(root.get(), fs::path("/srv/earlier"));
}

TEST(SiteServer, AnswersErrorBeforeTheRootIsSet) {
  SiteRoot absent;
  // The second request has a foreign host and a refused method. It still gets 500, so the missing
  // root is noticed before either of them.
  for (const auto& [method, uri] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "vantor://localhost/index.html"}, {"POST", "vantor://elsewhere/"}}) {
    auto response = serve(absent, SiteRequest{method, uri, {}});
    EXPECT_EQ(response.status, 500);
    expect_common_shape(response);
    EXPECT_EQ(header(response, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.body.text(), "error");
  }
}

struct PathCase {
  std::string path;
  int status;
  std::string body;
};

// A path that ends in a slash gets that folder's index.html, but a folder named without the slash
// is not found and is not redirected. Escapes are decoded once and repeated slashes count as one:
// "/%2Fsub%2Findex.html" becomes "//sub/index.html" and reaches the file in sub. The query is cut
// off before the path is judged, so the dots in "/sub/?q=/.." do no harm.
TEST_F(SiteServerTest, ResolvesPathsInsideTheSiteOnly) {
  // A step with two dots is forbidden even where the result would stay inside, as in "/a/../b".
  // Backslashes and colons are forbidden on all platforms, because Windows reads them as
  // separators and drive marks. Bytes that are not valid UTF-8, and the zero byte, give 400, which
  // is kept apart from 403 for a well-formed path that leads out.
  const std::vector<PathCase> cases = {
    {"", 200, "<root index>"},
    {"/", 200, "<root index>"},
    {"/sub/", 200, "<sub index>"},
    {"/sub", 404, "not found"},
    {"/dir.js", 404, "not found"},
    {"/dir.js/inner.js", 200, "inner"},
    {"/missing.js", 404, "not found"},
    {"/ten.bin/x", 404, "not found"},
    {"/loop", 404, "not found"},
    {"/./a//b.txt", 200, "a-b"},
    {"/%2Fsub%2Findex.html", 200, "<sub index>"},
    {"/index.html?x=1#top", 200, "<root index>"},
    {"/sub/?q=/..", 200, "<sub index>"},
    {"/a%20b.txt", 200, "spaced"},
    {"/%ED%95%9C%EA%B8%80.txt", 200, "hangul"},
    {"/100%", 200, "percent"},
    {"/%zz", 200, "percent-zz"},
#if !defined(_WIN32)
    {"/alias.js", 200, "<sub index>"},
#endif
    // Climbing out, directly or encoded.
    {"/a/../b", 403, "forbidden"},
    {"/..", 403, "forbidden"},
    {"/%2e%2e/x", 403, "forbidden"},
    {"/%2E%2E/outside/secret.txt", 403, "forbidden"},
    {"/sub/%2e%2e%2f%2e%2e%2foutside/secret.txt", 403, "forbidden"},
    {"/a%5Cb", 403, "forbidden"},
    {"/a\\b", 403, "forbidden"},
    {"/C:/x", 403, "forbidden"},
    {"/sub/x:y", 403, "forbidden"},
#if !defined(_WIN32)
    // Links that lead out of the site, including into a sibling named like the site.
    {"/link-out.txt", 403, "forbidden"},
    {"/link-dir/secret.txt", 403, "forbidden"},
    {"/link-evil.html", 403, "forbidden"},
#endif
    // Bytes that are not a clean UTF-8 path.
    {"/%00", 400, "bad request"},
    {"/index.html%00.js", 400, "bad request"},
    {"/%ff", 400, "bad request"},
    {"/%C0%AF", 400, "bad request"},        // overlong "/"
    {"/%E0%80%AF", 400, "bad request"},     // overlong "/" in three bytes
    {"/%ED%A0%80", 400, "bad request"},     // surrogate half
    {"/%F4%90%80%80", 400, "bad request"},  // beyond U+10FFFF
    {"/%E2%82", 400, "bad request"},        // cut short
  };
  for (const auto& c : cases) {
    // Names the path in every failure below, including those reported inside the helper.
    SCOPED_TRACE(c.path);
    auto response = get(c.path);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body.text(), c.body);
    expect_common_shape(response);
    // An error is plain text whatever the path looked like, so a missing script is not announced
    // as a script.
    if (c.status >= 400) {
      EXPECT_EQ(header(response, "Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// POST to a foreign host gives 404 and not 405, which shows that the host is judged first.
TEST_F(SiteServerTest, AcceptsOnlyTheTwoHostsBeforeLookingAtTheMethod) {
  struct HostCase {
    std::string method;
    std::string uri;
    int status;
  };
  // User information, the port and the letter case of the host are ignored. In "localhost@evil"
  // the part before the sign is the user and the host is evil, so it is refused. The host must
  // match as a whole: a further label or a final dot makes it a different host. Methods do depend
  // on letter case, so "get" is refused where "GET" is served.
  const std::vector<HostCase> cases = {
      {"GET", "vantor://localhost/", 200},
      {"GET", "vantor://vantor.localhost/", 200},
      {"GET", "vantor://VANTOR.LOCALHOST/", 200},
      {"GET", "vantor://LocalHost:8080/", 200},
      {"GET", "vantor://user@localhost/", 200},
      {"GET", "vantor://localhost.evil/", 404},
      {"GET", "vantor://localhost./", 404},
      {"GET", "vantor://localhost@evil/", 404},
      {"GET", "vantor://[::1]/", 404},
      {"GET", "vantor:///index.html", 404},
      {"GET", "vantor:/index.html", 404},
      {"GET", "/index.html", 404},
      {"POST", "vantor://evil/", 404},
      {"POST", "vantor://localhost/", 405},
      {"HEAD", "vantor://localhost/", 200},
      {"get", "vantor://localhost/", 405},
      {"PUT", "vantor://localhost/", 405},
      {"OPTIONS", "vantor://localhost/", 405},
      {"", "vantor://localhost/", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.uri);
    auto response = request(c.method, c.uri);
    EXPECT_EQ(response.status, c.status);
    expect_common_shape(response);
    if (c.status == 405) {
      EXPECT_EQ(response.body.text(), "method not allowed");
    }
    if (c.status == 404) {
      EXPECT_EQ(response.body.text(), "not found");
    }
  }
}

TEST_F(SiteServerTest, NamesContentTypesByTheCanonicalExtension) {
  // Only the last extension counts, in any letter case: "f.js.bak" is not a script, but "f.Js" is.
  // A name that is only a dot and letters, such as ".js", has no extension. Anything not in the
  // table falls back to the general binary type.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"f.html", "text/html; charset=utf-8"},
      {"f.htm", "text/html; charset=utf-8"},
      {"f.js", "text/javascript; charset=utf-8"},
      {"f.mjs", "text/javascript; charset=utf-8"},
      {"f.css", "text/css; charset=utf-8"},
      {"f.json", "application/json; charset=utf-8"},
      {"f.map", "application/json"},
      {"f.webmanifest", "application/manifest+json"},
      {"f.wasm", "application/wasm"},
      {"f.svg", "image/svg+xml"},
      {"f.png", "image/png"},
      {"f.jpg", "image/jpeg"},
      {"f.jpeg", "image/jpeg"},
      {"f.gif", "image/gif"},
      {"f.ico", "image/x-icon"},
      {"f.webp", "image/webp"},
      {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},
      {"f.ttf", "font/ttf"},
      {"f.otf", "font/otf"},
      {"f.txt", "text/plain; charset=utf-8"},
      {"f.xml", "application/xml"},
      {"f.pdf", "application/pdf"},
      {"F.WOFF2", "font/woff2"},
      {"f.Js", "text/javascript; charset=utf-8"},
      {"f.bmp", "application/octet-stream"},
      {"f.", "application/octet-stream"},
      {"f.js.bak", "application/octet-stream"},
      {".js", "application/octet-stream"},
      {"f.\xC3\xA9", "application/octet-stream"},
  };
  for (const auto& [name, type] : table)
    write("types/" + name, "x");

  for (const auto& [name, type] : table) {
    SCOPED_TRACE(name);
    // The names go into the address without escapes, so the last one also shows that raw bytes
    // above ASCII are accepted in a path.
    auto response = get("/types/" + name);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(header(response, "Content-Type"), type);
  }
  // Names from the fixture. The type follows the file that is finally read, so a link cannot give
  // a page the type of a script.
  const std::vector<std::pair<std::string, std::string>> fixture_names = {
    {"/index.HTML", "text/html; charset=utf-8"},
    {"/README", "application/octet-stream"},
    {"/archive.tar.gz", "application/octet-stream"},
    {"/app.webmanifest", "application/manifest+json"},
    {"/.hidden", "application/octet-stream"},
#if !defined(_WIN32)
    // The link's own name says script; the file it leads to is a page.
    {"/alias.js", "text/html; charset=utf-8"},
#endif
  };
  for (const auto& [path, type] : fixture_names) {
    SCOPED_TRACE(path);
    auto response = get(path);
    ASSERT_EQ(response.status, 200);
    EXPECT_EQ(header(response, "Content-Type"), type);
  }
}

TEST_F(SiteServerTest, FullGetCarriesExactlyTheseHeaders) {
  auto response = get("/ten.bin");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.reason_phrase, "OK");
  // ElementsAre compares the order and allows nothing extra, so a header that is added, dropped or
  // moved fails here.
  EXPECT_THAT(
      response.headers,
      ElementsAre(Pair("Content-Security-Policy", kPolicy),
                  Pair("X-Content-Type-Options", "nosniff"), Pair("Cache-Control", "no-cache"),
                  Pair("Content-Type", "application/octet-stream"), Pair("Accept-Ranges", "bytes"),
                  Pair("Content-Length", "10")));
  EXPECT_EQ(response.body.text(), "0123456789");
}

TEST_F(SiteServerTest, PartialGetCarriesExactlyTheseHeaders) {
  // The file is "<root index>", twelve bytes. Both ends of a range are included, so positions 2 to
  // 4 are "oot" and the length is 4 - 2 + 1 = 3. The other header in front shows that the range
  // need not come first.
  auto response = get("/index.html", {{"Accept", "*/*"}, {"Range", "bytes=2-4"}});
  EXPECT_EQ(response.status, 206);
  EXPECT_EQ(response.reason_phrase, "Partial Content");
  EXPECT_THAT(
      response.headers,
      ElementsAre(Pair("Content-Security-Policy", kPolicy),
                  Pair("X-Content-Type-Options", "nosniff"), Pair("Cache-Control", "no-cache"),
                  Pair("Content-Type", "text/html; charset=utf-8"), Pair("Accept-Ranges", "bytes"),
                  Pair("Content-Range", "bytes 2-4/12"), Pair("Content-Length", "3")));
  EXPECT_EQ(response.body.text(), "oot");
}

TEST_F(SiteServerTest, ErrorsCarryExactlyTheseHeaders) {
  auto not_found = get("/missing");
  EXPECT_EQ(not_found.reason_phrase, "Not Found");
  // A text error carries no Content-Length and no Accept-Ranges.
  EXPECT_THAT(not_found.headers, ElementsAre(Pair("Content-Security-Policy", kPolicy),
                                             Pair("X-Content-Type-Options", "nosniff"),
                                             Pair("Cache-Control", "no-cache"),
                                             Pair("Content-Type", "text/plain; charset=utf-8")));

  // The last byte of the file is at position 9, so a range from 10 starts just past the end.
  auto unsatisfiable = get("/ten.bin", {{"Range", "bytes=10-"}});
  EXPECT_EQ(unsatisfiable.status, 416);
  EXPECT_EQ(unsatisfiable.reason_phrase, "Range Not Satisfiable");
  // No Content-Type, since there is no body; Content-Range gives only the total size.
  EXPECT_THAT(unsatisfiable.headers,
              ElementsAre(Pair("Content-Security-Policy", kPolicy),
                          Pair("X-Content-Type-Options", "nosniff"),
                          Pair("Cache-Control", "no-cache"), Pair("Content-Range", "bytes */10")));
  EXPECT_EQ(unsatisfiable.body.size(), 0u);
}

struct RangeCase {
  std::string range;
  int status;
  std::string content_range;  // "<absent>" for a whole-file answer
  std::string body;
};

// There are three outcomes. A range that overlaps the file is served and cut to fit; a well-formed
// range that selects no byte gives 416; anything that cannot be read as one single range is
// ignored and the whole file is sent.
TEST_F(SiteServerTest, ServesSingleRangesOfATenByteFile) {
  // With ten bytes, "-3" starts at 10 - 3 = 7, "-30" is longer than the file and starts at 0, and
  // "5-100" ends at 9. A plus sign before a number is accepted, but spaces are not.
  // 18446744073709551615 is the largest unsigned 64-bit number and still counts as a position; one
  // more does not fit, so that header is ignored and does not wrap round to zero.
  const std::vector<RangeCase> cases = {
      {"bytes=0-", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=2-4", 206, "bytes 2-4/10", "234"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=-30", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=5-100", 206, "bytes 5-9/10", "56789"},
      {"bytes=+2-+4", 206, "bytes 2-4/10", "234"},
      {"bytes=9-9", 206, "bytes 9-9/10", "9"},
      {"bytes=0-0", 206, "bytes 0-0/10", "0"},
      {"bytes=3-18446744073709551615", 206, "bytes 3-9/10", "3456789"},
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=4-2", 416, "bytes */10", ""},
      {"bytes=-0", 416, "bytes */10", ""},
      {"bytes=18446744073709551615-", 416, "bytes */10", ""},
      // Ignored: the whole file with 200.
      {"bytes=0-1,4-5", 200, "<absent>", "0123456789"},
      {"bytes= 0-1", 200, "<absent>", "0123456789"},
      {"bytes=0-1 ", 200, "<absent>", "0123456789"},
      {"bytes=-", 200, "<absent>", "0123456789"},
      {"bytes=a-b", 200, "<absent>", "0123456789"},
      {"bytes=1", 200, "<absent>", "0123456789"},
      {"bytes=", 200, "<absent>", "0123456789"},
      {"bytes=1-2-3", 200, "<absent>", "0123456789"},
      {"bytes=--1", 200, "<absent>", "0123456789"},
      {"bytes=+-1", 200, "<absent>", "0123456789"},
      {"bytes=18446744073709551616-", 200, "<absent>", "0123456789"},
      {"bytes=0-1\t", 200, "<absent>", "0123456789"},
      {"bytes=0-\x7f", 200, "<absent>", "0123456789"},
      {"bytes=0-\xC3\xA9", 200, "<absent>", "0123456789"},
      {"items=0-1", 200, "<absent>", "0123456789"},
      {"Bytes=0-1", 200, "<absent>", "0123456789"},
      {"bytes", 200, "<absent>", "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto response = get("/ten.bin", {{"Range", c.range}});
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(header(response, "Content-Range"), c.content_range);
    EXPECT_EQ(response.body.text(), c.body);
    expect_common_shape(response);
    // Content-Length is the size of the part that is sent, not of the file. A 416 has no body and
    // therefore no type.
    if (c.status != 416) {
      EXPECT_EQ(header(response, "Content-Length"), std::to_string(c.body.size()));
    } else {
      EXPECT_EQ(header(response, "Content-Type"), "<absent>");
    }
  }
}

// The name "Range" matches in any letter case, unlike the unit inside its value, where "Bytes" is
// not recognised.
TEST_F(SiteServerTest, LooksUpTheRangeHeaderWithoutRegardToCase) {
  for (const std::string name : {"range", "RANGE", "rAnGe"}) {
    SCOPED_TRACE(name);
    auto response = get("/ten.bin", {{"Accept", "*/*"}, {name, "bytes=1-2"}});
    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(response.body.text(), "12");
  }
}

// An empty file has no byte to select, so even "bytes=0-" and "bytes=-1", which work on the
// ten-byte file, give 416 with a total of 0. Without a range it is an ordinary 200 of length zero.
TEST_F(SiteServerTest, EmptyFileHasNoSatisfiableRange) {
  auto whole = get("/empty.txt");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(header(whole, "Content-Length"), "0");
  EXPECT_EQ(whole.body.size(), 0u);

  for (const std::string range : {"bytes=0-", "bytes=0-0", "bytes=-1", "bytes=-0"}) {
    SCOPED_TRACE(range);
    auto response = get("/empty.txt", {{"Range", range}});
    EXPECT_EQ(response.status, 416);
    EXPECT_EQ(header(response, "Content-Range"), "bytes */0");
    EXPECT_EQ(response.body.size(), 0u);
  }
}

// HEAD must describe the body that GET would send: for "bytes=2-4" it still says a length of 3 but
// carries nothing. Comparing whole header lists covers partial and 416 answers as well.
TEST_F(SiteServerTest, HeadMatchesGetWithoutTheBody) {
  const std::vector<std::pair<std::string, HeaderList>> requests = {
      {"/ten.bin", {}},
      {"/ten.bin", {{"Range", "bytes=2-4"}}},
      {"/ten.bin", {{"Range", "bytes=-3"}}},
      {"/ten.bin", {{"Range", "bytes=10-"}}},
      {"/empty.txt", {}},
      {"/sub/", {}},
  };
  for (const auto& [path, headers] : requests) {
    SCOPED_TRACE(path);
    auto got = request("GET", "vantor://localhost" + path, headers);
    auto head = request("HEAD", "vantor://localhost" + path, headers);
    EXPECT_EQ(head.status, got.status);
    EXPECT_EQ(head.reason_phrase, got.reason_phrase);
    EXPECT_EQ(head.headers, got.headers);
    EXPECT_EQ(head.body.size(), 0u);
  }
}

TEST_F(SiteServerTest, AFileThatCannotBeOpenedIsNotFound) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no mode bit that keeps its owner from reading a file";
#else
  write("locked.js", "locked");
  fs::permissions(site_ / "locked.js", fs::perms::none);
  // Tries the read itself instead of asking who the user is, since the superuser is not stopped by
  // the mode and the test would then prove nothing.
  if (std::FILE* probe = std::fopen((site_ / "locked.js").c_str(), "rb")) {
    std::fclose(probe);
    GTEST_SKIP() << "this user reads files regardless of their mode";
  }
  auto response = get("/locked.js");
  // The page cannot tell an unreadable file from a missing one.
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body.text(), "not found");
#endif
}

// Large bodies are read while they are sent, in the pieces the host asks for; every byte
// still arrives once and in order, whatever the range and the piece size.
TEST_F(SiteServerTest, LargeFileArrivesWholeInThePiecesTheHostReads) {
  // 307,207 bytes is no multiple of either piece size, so the last read is a short one: in pieces
  // of 8192 there are 37 full ones and 4103 bytes left.
  std::string content(300 * 1024 + 7, '\0');
  // i * 7 alone would repeat every 256 bytes. Adding i / 251 shifts the pattern as it goes on, so
  // a block that is repeated, dropped or swapped shows in the comparison.
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  write("big.wasm", content);
  struct Case {
    std::string range;  // empty: no Range header
    // The slice of the content that should arrive. For "bytes=70000-200000" that is 200000 - 70000
    // + 1 = 130001 bytes from 70000.
    std::size_t start;
    std::size_t length;
  };
  const std::size_t size = content.size();
  for (const Case& c : {Case{"", 0, size}, Case{"bytes=70000-200000", 70000, 130001},
                        Case{"bytes=-100000", size - 100000, 100000},
                        Case{"bytes=65535-65537", 65535, 3}, Case{"bytes=1-", 1, size - 1}}) {
    // One piece is well below 64 KiB and the other is three bytes above it, so the reads also
    // cross the 65536 mark at uneven places.
    for (std::size_t piece : {std::size_t{1} << 13, std::size_t{65536 + 3}}) {
      SCOPED_TRACE(c.range + " in pieces of " + std::to_string(piece));
      HeaderList headers;
      if (!c.range.empty())
        headers.emplace_back("Range", c.range);
      auto response = get("/big.wasm", headers);
      ASSERT_EQ(response.status, c.range.empty() ? 200 : 206);
      EXPECT_EQ(header(response, "Content-Length"), std::to_string(c.length));
      // Asked before anything is read: the size is known from the start and does not depend on how
      // much has been sent.
      EXPECT_EQ(response.body.size(), c.length);
      std::string received;
      std::vector<std::byte> buffer(piece);
      for (;;) {
        const auto got = response.body.read(buffer);
        ASSERT_TRUE(got.has_value());
        // Only a count of zero means the end. A short count does not, so the loop goes on after
        // one.
        if (*got == 0)
          break;
        // Just the first *got bytes belong to this read; the rest of the buffer may still hold the
        // piece before.
        received.append(reinterpret_cast<const char*>(buffer.data()), *got);
      }
      // Compared as a truth value, so that a failure does not print hundreds of kilobytes.
      EXPECT_TRUE(received == content.substr(c.start, c.length));
    }
  }
}

// A host may read the file part itself (say, only what the page cache holds) and the body
// then goes on after what it took; a read of nothing there is the file's early end.
TEST_F(SiteServerTest, BodyGoesOnAfterWhatTheHostTookFromItsFile) {
  std::string content(100 * 1024, '\0');
  // 251 is prime, so the pattern does not line up with block sizes that are powers of two and a
  // misplaced block is noticed.
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i % 251);
  write("big.wasm", content);
  auto response = get("/big.wasm");
  ResponseBody& body = response.body;
  // The rest of the test needs a body that still has its file; one held in memory would have none
  // to offer.
  ASSERT_FALSE(body.in_memory());

  std::string received;
  std::vector<std::byte> buffer(3000);
  // Bytes the body has already read from its file come before the file's current position. They
  // have to be taken first, or the host's own read would put later bytes ahead of them.
  while (body.holds_unread_bytes()) {
    const auto got = body.read(buffer);
    ASSERT_TRUE(got.has_value());
    received.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  ASSERT_NE(body.unread_file(), nullptr);
  // Counts what is still in the file, so together with the bytes received it makes up the whole
  // content.
  EXPECT_EQ(body.file_left(), content.size() - received.size());
  std::string taken(5000, '\0');
  ASSERT_EQ(std::fread(taken.data(), 1, taken.size(), body.unread_file()), taken.size());
  // The host's read moved the file position, but the body cannot see how far. Without this call
  // its count would be 5000 too high and it would expect bytes that are no longer there.
  body.took_from_file(taken.size());
  received += taken;
  // text() collects whatever is left, here the remainder after the 5000 bytes.
  received += body.text();
  EXPECT_TRUE(received == content);

  auto shrunk = get("/big.wasm");
  while (shrunk.body.holds_unread_bytes())
    ASSERT_TRUE(shrunk.body.read(buffer).has_value());
  // Zero reports that the file ended before its announced size. The body then counts as finished
  // and no longer offers a file.
  shrunk.body.took_from_file(0);
  EXPECT_EQ(shrunk.body.file_left(), 0u);
  EXPECT_EQ(shrunk.body.unread_file(), nullptr);
  EXPECT_EQ(shrunk.body.text(), "");
}

TEST_F(SiteServerTest, FileThatShrinksWhileSentEndsItsBodyEarly) {
  write("big.wasm", std::string(300 * 1024, 'x'));
  auto response = get("/big.wasm");
  ASSERT_EQ(response.status, 200);
  // The answer was prepared for 300 KiB, and then the file loses its last 200 KiB. The body stops
  // at the 102,400 bytes that exist, without filler and without an error.
  fs::resize_file(site_ / "big.wasm", 100 * 1024);

  EXPECT_EQ(response.body.text(), std::string(100 * 1024, 'x'));
}

// All the threads share one root cell, which is only read by now, while each response has its own
// body and position.
TEST_F(SiteServerTest, ConcurrentRequestsEachGetTheirOwnAnswer) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Spreads the starts, so that neighbouring threads ask for different parts: thread 3 in
        // round 9 starts at 12 % 10 = 2 and must get "23456789". A mixed-up answer would have the
        // wrong text.
        const int start = (t + i) % 10;
        auto response = get("/ten.bin", {{"Range", "bytes=" + std::to_string(start) + "-"}});
        // Counted in an atomic and compared once after the joins, instead of making assertions
        // from several threads.
        if (response.status != 206 ||
            response.body.text() != std::string("0123456789").substr(start)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Paths stitched from traversal pieces, encodings and the links of the fixture: whatever
// comes back, no byte from outside the site may appear in a body.
TEST_F(SiteServerTest, GeneratedHostilePathsNeverReachOutsideTheSite) {
  // The full content of each regular file in the site. A successful answer has to equal one of
  // these, which is stricter than looking for the two forbidden words.
  std::set<std::string> inside_contents;
  for (auto it = fs::recursive_directory_iterator(site_); it != fs::recursive_directory_iterator();
       ++it) {
    // Links are left out, because reading link-out.txt would add the secret to the allowed
    // contents. The iterator does not enter linked folders by default.
    if (it->is_symlink() || !it->is_regular_file())
      continue;
    std::ifstream in(it->path(), std::ios::binary);
    inside_contents.insert(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  inside_contents.insert("");

  // Some pieces are traps for a decoder: "%252e" decodes once to "%2e" and would become a dot only
  // if decoded twice, "%c0%ae" is an overlong dot, and "%" and "%2" are escapes cut short. Joined
  // at random, they also form climbs such as "%2E%2e", "/" and "outside".
  const std::vector<std::string> pieces = {"/",
                                           "//",
                                           ".",
                                           "..",
                                           "%2e",
                                           "%2E%2e",
                                           "%2f",
                                           "%5c",
                                           "\\",
                                           ":",
                                           "%3a",
                                           "%00",
                                           "%ff",
                                           "%",
                                           "%2",
                                           "%c0%ae",
                                           "sub",
                                           "index.html",
                                           "link-dir",
                                           "link-out.txt",
                                           "link-evil.html",
                                           "outside",
                                           "secret.txt",
                                           "site-evil",
                                           "page.html",
                                           "site",
                                           "?",
                                           "#",
                                           "%252e",
                                           "ten.bin",
                                           "a",
                                           "b.txt",
                                           "loop",
                                           "%20",
                                           "\xff"};
  // The fixed seed makes a failing path come up again in the next run built with the same standard
  // library.
  std::mt19937 random(20240611u);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 12);
  // 416 is not expected, because "bytes=0-" fails only on an empty file and no piece names one. A
  // 500 would mean that a path had upset the server itself.
  const std::set<int> allowed = {200, 206, 400, 403, 404};

  for (int round = 0; round < 3000; ++round) {
    std::string path = "/";
    for (int n = length(random); n > 0; --n)
      path += pieces[pick(random)];
    HeaderList headers;
    // Every third request asks for a range from byte 0 to the end, so a 206 still carries a whole
    // file and can be looked up in the same set.
    if (round % 3 == 0)
      headers.emplace_back("Range", "bytes=0-");
    auto response = get(path, headers);
    SCOPED_TRACE(path);
    ASSERT_TRUE(allowed.contains(response.status)) << response.status;
    // Makes a fatal failure inside the helper end this test too, instead of running through the
    // remaining rounds.
    ASSERT_NO_FATAL_FAILURE(expect_common_shape(response));
    const std::string body(response.body.text());
    if (response.status < 300) {
      ASSERT_TRUE(inside_contents.contains(body)) << body;
    }
    // Applies to error answers as well, so a message may not quote anything from outside either.
    ASSERT_EQ(body.find("SECRET"), std::string::npos);
    ASSERT_EQ(body.find("EVIL"), std::string::npos);
  }
}

}  // namespace
}  // namespace vantor
