// The site server over a fixture tree that tries every way out of the root: links to a
// file and a folder outside it, an absolute link, a FIFO and an unreadable file. Input:
// the method on the first line, the URI on the second, then "Name: value" header lines.
//
// Oracle: no response carries a byte of the outside file (it is filled with a marker
// that no site file holds), every status is one the server uses, with exactly the header
// set of that status, and the body is as long as Content-Length says (empty for HEAD).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/serve/site_server.hpp"
#include "fuzz_check.hpp"

namespace fs = std::filesystem;
using namespace vantor;
using vantor::fuzz::check;

namespace {

constexpr std::string_view kMarker = "OUTSIDE-THE-ROOT-3f9c";

SiteRoot& fixture_root() {
  static SiteRoot root;
  return root;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

void build_fixture() {
  char pattern[] = "/tmp/vantor-site-fuzz-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr)
    vantor::fuzz::fail("mkdtemp");
  static fs::path base;
  base = made;
  std::atexit([] {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  });
  const fs::path site = base / "site";
  const fs::path outside = base / "outside";
  fs::create_directories(site / "sub");
  fs::create_directories(outside);

  std::string secret;
  while (secret.size() < 200'000)
    secret += kMarker;
  write_file(outside / "secret.txt", secret);
  write_file(base / "site-secret.html", secret);  // a sibling whose name starts like the root

  write_file(site / "index.html", "<!doctype html><p>hello</p>\n");
  write_file(site / "app.js", "console.log('app');\n");
  write_file(site / "sub" / "style.css", "p { color: red }\n");
  write_file(site / "empty.txt", "");
  std::string large(150'000, 'x');  // beyond the piece held in memory
  write_file(site / "large.wasm", large);
  write_file(site / "unreadable.txt", "no");
  ::chmod((site / "unreadable.txt").c_str(), 0);
  ::mkfifo((site / "pipe.js").c_str(), 0600);
  fs::create_symlink("../outside/secret.txt", site / "escape.txt");
  fs::create_symlink("../outside", site / "out");
  fs::create_symlink(outside / "secret.txt", site / "absolute.txt");
  fs::create_symlink("../site-secret.html", site / "sibling.html");
  fs::create_symlink("sub/style.css", site / "inner.css");  // a link that stays inside

  if (!fixture_root().set(fs::canonical(site)))
    vantor::fuzz::fail("site root");
}

std::vector<std::string> names_of(const HeaderList& headers) {
  std::vector<std::string> names;
  for (const auto& [name, value] : headers)
    names.push_back(name);
  return names;
}

const std::string* header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name)
      return &value;
  }
  return nullptr;
}

void check_response(const SiteRequest& request, SiteResponse& response) {
  using Names = std::vector<std::string>;
  const Names common = {"Content-Security-Policy", "X-Content-Type-Options", "Cache-Control"};
  const auto with = [&](std::initializer_list<const char*> more) {
    Names names = common;
    names.insert(names.end(), more.begin(), more.end());
    return names;
  };
  const Names names = names_of(response.headers);
  switch (response.status) {
    case 200:
      check(names == with({"Content-Type", "Accept-Ranges", "Content-Length"}), "200 headers");
      break;
    case 206:
      check(names == with({"Content-Type", "Accept-Ranges", "Content-Range", "Content-Length"}),
            "206 headers");
      break;
    case 416:
      check(names == with({"Content-Range"}), "416 headers");
      break;
    case 400:
    case 403:
    case 404:
    case 405:
    case 500:
      check(names == with({"Content-Type"}), "error headers");
      break;
    default:
      vantor::fuzz::fail("status", std::to_string(response.status));
  }
  check(response.reason_phrase == reason_phrase(response.status), "reason phrase");
  check(*header(response.headers, "X-Content-Type-Options") == "nosniff", "nosniff");
  check(*header(response.headers, "Cache-Control") == "no-cache", "no-cache");

  const std::uint64_t announced = response.body.size();
  const std::string body = response.body.text();
  check(body.find(kMarker) == std::string::npos, "a byte from outside the root", request.uri);
  check(body.find("OUTSIDE") == std::string::npos, "a piece of the outside marker", request.uri);
  if (response.status == 200 || response.status == 206) {
    // HEAD announces the length a GET would send, and sends nothing.
    if (request.method == "HEAD") {
      check(announced == 0 && body.empty(), "HEAD with a body");
    } else {
      check(*header(response.headers, "Content-Length") == std::to_string(announced),
            "Content-Length and body size");
      check(body.size() == announced, "body shorter than announced");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  build_fixture();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = vantor::fuzz::as_text(data, size);
  SiteRequest request;
  request.method = std::string(vantor::fuzz::take_line(text));
  request.uri = std::string(vantor::fuzz::take_line(text));
  while (!text.empty()) {
    const std::string_view line = vantor::fuzz::take_line(text);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      continue;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' '))
      value.remove_prefix(1);
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  SiteResponse response = serve(fixture_root(), request);
  check_response(request, response);
  return 0;
}
