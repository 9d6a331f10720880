/*
 * Answers requests for static files below one fixed folder with complete HTTP-style responses.
 * establish_site_root has to store the canonical folder first; until then serve answers 500. A
 * request then passes through URI splitting, host and method checks, percent-decoding, a walk over
 * the path segments, canonicalisation and a containment check before a file is opened and the
 * Range header is weighed against its size. The resulting ResponseBody holds the first piece and,
 * for longer ranges, the open file, which the host drains after serve has returned. The root
 * pointer and the cached policy text are the only state that requests share, and neither changes
 * once set.
 */
#include "core/serve/site_server.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "core/text/path_text.hpp"
#include "core/url/percent_encoding.hpp"

namespace vantor {

namespace fs = std::filesystem;

SiteRoot::~SiteRoot() {
  delete root_.load(std::memory_order_acquire);
}

// The copy is allocated before the exchange, so the pointer becomes visible only when the path
// behind it is complete. Of several racing callers one swaps out the null pointer; the others
// delete their own copy and return false. The stored path belongs to this object until its
// destructor.
bool SiteRoot::set(fs::path root) {
  auto* fresh = new fs::path(std::move(root));
  const fs::path* expected = nullptr;
  if (!root_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return false;
  }
  return true;
}

std::optional<fs::path> SiteRoot::get() const {
  // The acquire load pairs with the release half of the exchange in set(), so a thread that sees
  // the pointer also sees the finished path.
  const fs::path* root = root_.load(std::memory_order_acquire);
  if (root == nullptr)
    return std::nullopt;
  return *root;
}

SiteRoot& process_site_root() {
  // The language runs this initialiser once even when several threads arrive together; later calls
  // only read the pointer.
  static SiteRoot* const cell = new SiteRoot;
  return *cell;
}

Result<fs::path> establish_site_root(SiteRoot& root,
                                     const std::optional<fs::path>& resource_folder) {
  fs::path folder = resource_folder.value_or(fs::path{}) / kSiteFolderName;
  std::error_code ec;
  // canonical() fails on a missing folder and resolves symbolic links. The stored root must have
  // this form because lies_within compares it component by component with canonical file paths.
  fs::path canonical = fs::canonical(folder, ec);
  if (ec)
    return fail("cannot find the site folder " + path_text(folder) + ": " + ec.message(), ec);
  if (!fs::is_directory(canonical, ec)) {
    // is_directory also returns false without an error, for instance for a plain file; a code is
    // supplied then so that the caller never gets a failure with an empty one.
    if (!ec)
      ec = std::make_error_code(std::errc::not_a_directory);
    return fail("the site folder " + path_text(canonical) + " is not a directory", ec);
  }
  if (!root.set(canonical)) {
    return fail("the site root is already set", std::make_error_code(std::errc::file_exists));
  }
  return canonical;
}

std::string content_security_policy() {
  static constexpr std::array<std::string_view, 12> kDirectives = {
      "default-src 'self'",
      "script-src 'self' 'wasm-unsafe-eval'",
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data: blob:",
      "font-src 'self' data:",
      // Page commands travel as web process extension messages, not through any URL, so
      // the page needs no extra source to reach the shell.
      "connect-src 'self' blob: data:",
      "worker-src 'self' blob:",
      "frame-src 'self' blob:",
      "object-src 'none'",
      "base-uri 'self'",
      "form-action 'self'",
      "frame-ancestors 'self'",
  };
  std::string policy;
  for (std::string_view directive : kDirectives) {
    // The separator goes before each directive but the first, so the policy has no trailing "; ".
    if (!policy.empty())
      policy += "; ";
    policy += directive;
  }
  return policy;
}

// size_ is declared after held_ and so initialised after it: held_.size() here is the length of
// the member that has already received the text.
ResponseBody::ResponseBody(std::string held) : held_(std::move(held)), size_(held_.size()) {}

ResponseBody::ResponseBody(std::string held, FileHandle file, std::uint64_t rest)
    : held_(std::move(held)),
      file_(std::move(file)),
      file_left_(rest),
      size_(held_.size() + rest) {}

// One call draws on one source, so a short count is not the end: with 10 held bytes left and a 16
// KiB buffer it returns 10, and the next call goes to the file. Pass a non-empty buffer, since an
// empty one also yields 0.
std::optional<std::size_t> ResponseBody::read(std::span<std::byte> into) {
  if (held_read_ < held_.size()) {
    const std::size_t count = std::min(into.size(), held_.size() - held_read_);
    std::memcpy(into.data(), held_.data() + held_read_, count);
    held_read_ += count;
    // The piece is freed as soon as it is used up, not when the response dies. Setting the offset
    // to 0 along with the empty string keeps holds_unread_bytes() false.
    if (held_read_ == held_.size()) {
      held_.clear();
      held_.shrink_to_fit();
      held_read_ = 0;
    }
    return count;
  }
  if (!file_ || file_left_ == 0) {
    file_.reset();
    return 0;
  }
  // The cap at file_left_ stops the body at the end of the requested range even when the file goes
  // on. The minimum is taken in 64 bits, before narrowing to size_t.
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), file_left_));
  const std::size_t got = std::fread(into.data(), 1, wanted, file_.get());
  if (got == 0 && std::ferror(file_.get())) {
    // With the file gone, a further read returns 0 like a normal end, so the caller has to act on
    // this empty result when it gets it.
    file_.reset();
    return std::nullopt;
  }
  file_left_ = got == 0 ? 0 : file_left_ - got;  // a file that ended early ends the body
  if (file_left_ == 0)
    file_.reset();
  return got;
}

// The count is clamped to what is left, so the unsigned subtraction cannot wrap. Reaching zero
// closes the file, after which unread_file() is null and a pointer obtained earlier must not be
// used.
void ResponseBody::took_from_file(std::uint64_t count) {
  file_left_ = count == 0 ? 0 : file_left_ - std::min(count, file_left_);
  if (file_left_ == 0)
    file_.reset();
}

// Consumes the body: a second call returns an empty string. A read error ends the loop just as the
// end does, and the text gathered so far is returned.
std::string ResponseBody::text() {
  std::string out;
  std::byte piece[16 * 1024];
  for (;;) {
    const auto got = read(piece);
    if (!got || *got == 0)
      return out;
    out.append(reinterpret_cast<const char*>(piece), *got);
  }
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    default:
      return "";
  }
}

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
// Bodies up to this size are read whole while the request is served; of a larger one only
// this much, the rest while it is sent. Every large request waiting to be sent holds it,
// and a page may start hundreds at once: one piece of the size WebKit reads at a time.
constexpr std::size_t kHeldPiece = 8 * 1024;
constexpr std::string_view kOctetStream = "application/octet-stream";

// Keys must be in lower case without the dot, because content_type_for lowers the file's extension
// before it searches here.
constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kContentTypes = {{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json; charset=utf-8"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"wasm", "application/wasm"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"ico", "image/x-icon"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "application/xml"},
    {"pdf", "application/pdf"},
}};

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The length test comes first because std::equal is given no end for b and would otherwise read
// past a shorter one.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

const std::string& cached_policy() {
  static const std::string policy = content_security_policy();
  return policy;
}

ResponseBody body_of(std::string_view text) {
  return ResponseBody(std::string(text));
}

// Every answer, errors included, starts with the same three protective headers.
SiteResponse start_response(int status) {
  SiteResponse response;
  response.status = status;
  response.reason_phrase = reason_phrase(status);
  // Seven is the largest set, that of a 206: the three headers below plus Content-Type,
  // Accept-Ranges, Content-Range and Content-Length.
  response.headers.reserve(7);
  response.headers.emplace_back("Content-Security-Policy", cached_policy());
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Cache-Control", "no-cache");
  return response;
}

SiteResponse error_response(int status) {
  std::string_view text;
  switch (status) {
    case 400:
      text = "bad request";
      break;
    case 403:
      text = "forbidden";
      break;
    case 404:
      text = "not found";
      break;
    case 405:
      text = "method not allowed";
      break;
    default:
      // The status is replaced before start_response runs, so an unlisted code leaves as a 500
      // with a matching reason phrase and text.
      status = 500;
      text = "error";
      break;
  }
  SiteResponse response = start_response(status);
  response.headers.emplace_back("Content-Type", kPlainText);
  response.body = body_of(text);
  return response;
}

// Both views point into the URI given to split_uri, which must outlive them.
struct UriParts {
  std::optional<std::string_view> host;  // absent when the URI has no authority
  std::string_view path;
};

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

UriParts split_uri(std::string_view uri) {
  UriParts parts;
  std::string_view rest = uri;
  const std::size_t colon = uri.find(':');
  // A colon ends a scheme only if scheme characters alone stand before it; in "/a:b" the slash
  // rules that out and the colon stays in the path.
  if (colon != std::string_view::npos && colon > 0 &&
      std::all_of(uri.begin(), uri.begin() + colon, is_scheme_char)) {
    rest = uri.substr(colon + 1);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, authority_end);
    rest.remove_prefix(authority_end);
    // User information ends at the last "@", so "a@b@localhost" has the host "localhost".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    if (authority.starts_with('[')) {
      // A bracketed address literal keeps its colons; the port follows the bracket.
      const std::size_t close = authority.find(']');
      authority =
          authority.substr(0, close == std::string_view::npos ? authority.size() : close + 1);
    } else {
      authority = authority.substr(0, std::min(authority.find(':'), authority.size()));
    }
    parts.host = authority;
  }
  parts.path = rest.substr(0, std::min(rest.find_first_of("?#"), rest.size()));
  return parts;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    int trail = 0;
    // These bounds apply to the second byte alone, where the special cases show: after E0 a value
    // below A0 would be overlong, after ED one above 9F a surrogate, after F0 one below 90
    // overlong, and after F4 one above 8F beyond U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trail = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trail = 2;
      if (lead == 0xE0)
        low = 0xA0;
      if (lead == 0xED)
        high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trail = 3;
      if (lead == 0xF0)
        low = 0x90;
      if (lead == 0xF4)
        high = 0x8F;
    } else {
      return false;
    }
    // end - p includes the lead byte, so a sequence with two trail bytes needs at least 3 left.
    // This test must precede the reads of p[1] and beyond.
    if (end - p <= trail)
      return false;
    if (p[1] < low || p[1] > high)
      return false;
    for (int k = 2; k <= trail; ++k) {
      if (p[k] < 0x80 || p[k] > 0xBF)
        return false;
    }
    p += trail + 1;
  }
  return true;
}

// Component by component, so that "/srv/site-evil" does not count as inside "/srv/site".
bool lies_within(const fs::path& candidate, const fs::path& root) {
  auto c = candidate.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    // The end test comes before the dereference, so a candidate shorter than the root is rejected.
    // A candidate equal to the root counts as inside.
    if (c == candidate.end() || *c != *r)
      return false;
  }
  return true;
}

// Only the last extension counts, in any ASCII case: "app.min.JS" is looked up as "js". The caller
// passes the canonical path, so a symbolic link gets the type of its target's name.
std::string_view content_type_for(const fs::path& file) {
  const std::string name = path_text(file.filename());
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension.
  if (dot == std::string::npos || dot == 0)
    return kOctetStream;
  std::string extension = name.substr(dot + 1);
  for (char& c : extension)
    c = ascii_lower(c);
  for (const auto& [known, type] : kContentTypes) {
    if (extension == known)
      return type;
  }
  return kOctetStream;
}

// The first match wins when a name is repeated. The pointer refers into `headers`, and null means
// the header is absent.
const std::string* find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_ascii_case(key, name))
      return &value;
  }
  return nullptr;
}

// An unsigned decimal with an optional leading "+" and nothing else.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (text.starts_with('+'))
    text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9')
    return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters, as in "12a", and values beyond 64 bits both give no value instead of a
  // partial or wrapped number.
  if (ec != std::errc{} || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
};

// Three outcomes: ignored leads to a 200 with the whole file, satisfiable to a 206 with `range`,
// and neither of the two to a 416.
struct RangeDecision {
  bool ignored = true;
  bool satisfiable = false;
  ByteRange range;
};

// For a file of 1000 bytes, "bytes=0-499" gives 0 to 499, "bytes=500-" gives 500 to 999 and
// "bytes=-200" gives 800 to 999, while "bytes=1000-" and "bytes=-0" both start at 1000 and are
// unsatisfiable. Text that does not parse is ignored, and so is a list such as "bytes=0-1,5-6",
// because "1,5-6" is not a number.
RangeDecision decide_range(const std::string* header, std::uint64_t size) {
  RangeDecision decision;
  if (header == nullptr)
    return decision;
  const std::string_view value = *header;
  const bool printable = std::all_of(value.begin(), value.end(),
                                     [](char c) { return c == '\t' || (c > ' ' && c < 0x7F); });
  if (!printable || value.size() < 6 || !value.starts_with("bytes="))
    return decision;
  const std::string_view rest = value.substr(6);
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos)
    return decision;
  const std::string_view first = rest.substr(0, dash);
  const std::string_view second = rest.substr(dash + 1);
  // Keeps size - 1 from wrapping for an empty file; there no start is below the size, so a parsed
  // range ends as unsatisfiable.
  const std::uint64_t last = size == 0 ? 0 : size - 1;

  ByteRange range;
  if (first.empty()) {
    const auto count = parse_count(second);
    if (!count)
      return decision;
    // A suffix longer than the file means the whole file: "bytes=-5000" of 1000 bytes starts at 0.
    range.start = *count > size ? 0 : size - *count;
    range.end = last;
  } else {
    const auto start = parse_count(first);
    if (!start)
      return decision;
    range.start = *start;
    if (second.empty()) {
      range.end = last;
    } else {
      const auto end = parse_count(second);
      if (!end)
        return decision;
      range.end = std::min(last, *end);
    }
  }
  decision.ignored = false;
  // A reversed range such as "bytes=5-2" fails here too, which lets the caller compute end - start
  // + 1 without wrapping.
  decision.satisfiable = range.start < size && range.end >= range.start;
  decision.range = range;
  return decision;
}

std::FILE* open_for_reading(const fs::path& path) {
#if defined(_WIN32)
  // Windows names are UTF-16: only the wide call reaches every file.
  return _wfopen(path.c_str(), L"rbN");  // "N": not inherited by programs the shell starts
#elif defined(__GLIBC__)
  // "e" keeps the descriptor out of programs the shell starts meanwhile (the browser).
  return std::fopen(path.c_str(), "rbe");
#else
  return std::fopen(path.c_str(), "rb");
#endif
}

// Early returns need no clean-up, since the FileHandle closes the file. Exceptions, such as a
// failed allocation, are left to serve.
SiteResponse serve_unchecked(const SiteRoot& site_root, const SiteRequest& request) {
  const std::optional<fs::path> root = site_root.get();
  if (!root)
    return error_response(500);

  const UriParts uri = split_uri(request.uri);
  if (!uri.host || !(equals_ignoring_ascii_case(*uri.host, "localhost") ||
                     equals_ignoring_ascii_case(*uri.host, "vantor.localhost"))) {
    return error_response(404);
  }

  // HEAD takes the same path as GET up to the headers, so both announce the same type, range and
  // length. Method names are compared with their case.
  const bool head = request.method == "HEAD";
  if (!head && request.method != "GET")
    return error_response(405);

  // Decoding precedes the checks below, so an encoded dot or slash is judged as the character the
  // file system would see.
  std::string path =
      url_detail::percent_decode(uri.path.empty() ? std::string_view("/") : uri.path);
  // File calls that take C strings stop at a NUL, so the name opened would be shorter than the
  // name checked.
  if (path.find('\0') != std::string::npos || !is_valid_utf8(path))
    return error_response(400);
  if (path.ends_with('/'))
    path += kDefaultDocument;

  fs::path built = *root;
  std::string_view remaining = path;
  while (!remaining.empty()) {
    const std::size_t slash = std::min(remaining.find('/'), remaining.size());
    const std::string_view segment = remaining.substr(0, slash);
    // The last segment has no slash after it, so slash equals the remaining size; the minimum
    // keeps remove_prefix within the view.
    remaining.remove_prefix(std::min(slash + 1, remaining.size()));
    if (segment.empty() || segment == ".")
      continue;
    // Refused even where the result would stay inside the site: "/a/../b" gets a 403.
    if (segment == "..")
      return error_response(403);
    // On Windows a backslash separates folders and a colon marks a drive, and appending a drive
    // name could replace the root in `built`. Both are refused on every platform, so a path gets
    // the same answer everywhere.
    if (segment.find_first_of("\\:") != std::string_view::npos)
      return error_response(403);
    built /= segment;
  }

  std::error_code ec;
  const fs::path canonical = fs::canonical(built, ec);
  if (ec)
    return error_response(404);
  // The segment checks see only the text of the path; a symbolic link that leads out of the site
  // shows up only after canonicalisation.
  if (!lies_within(canonical, *root))
    return error_response(403);
  // Only regular files are served: a directory has no bytes, and opening a pipe or a
  // device would block the request thread or stream without end.
  const fs::file_status status = fs::status(canonical, ec);
  if (ec || !fs::is_regular_file(status))
    return error_response(404);

  FileHandle file(open_for_reading(canonical));
  if (!file)
    return error_response(404);
  // Unbuffered: a large read then goes straight into the body, with no copy through a
  // stream buffer.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);

  // The length is taken from the open handle, not by looking the path up again, so it belongs to
  // the same file the bytes come from.
  std::uint64_t size = 0;
  if (std::fseek(file.get(), 0, SEEK_END) == 0) {
    const long end = std::ftell(file.get());
    if (end > 0)
      size = static_cast<std::uint64_t>(end);
  }

  const RangeDecision range = decide_range(find_header(request.headers, "Range"), size);
  if (!range.ignored && !range.satisfiable) {
    // The "*" form tells the client the full length without naming a range. This response carries
    // no body and no Content-Type.
    SiteResponse response = start_response(416);
    response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return response;
  }

  SiteResponse response = start_response(range.ignored ? 200 : 206);
  response.headers.emplace_back("Content-Type", content_type_for(canonical));
  response.headers.emplace_back("Accept-Ranges", "bytes");
  // An empty file is answered apart because size - 1 below would wrap.
  if (range.ignored && size == 0) {
    response.headers.emplace_back("Content-Length", "0");
    return response;
  }
  const ByteRange span = range.ignored ? ByteRange{0, size - 1} : range.range;
  if (!range.ignored) {
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(span.start) + "-" +
                                                       std::to_string(span.end) + "/" +
                                                       std::to_string(size));
  }
  // Both ends are inclusive: "bytes=200-299" of 1000 bytes gives the Content-Range "bytes
  // 200-299/1000" and a length of 100.
  const std::uint64_t length = span.end - span.start + 1;
  response.headers.emplace_back("Content-Length", std::to_string(length));
  if (head)
    return response;

  // start < size, and size came from ftell, so it fits in a long.
  if (std::fseek(file.get(), static_cast<long>(span.start), SEEK_SET) != 0) {
    return error_response(500);
  }
  // The first piece is read now, so a file that cannot be read at all still gets its 500;
  // what follows it is read while it is sent.
  std::string first(static_cast<std::size_t>(std::min<std::uint64_t>(length, kHeldPiece)), '\0');
  std::size_t filled = 0;
  // fread may deliver less than asked, so the loop runs until the piece is full or a call returns
  // nothing; only then does ferror tell a failure from the end of the file.
  while (filled < first.size()) {
    const std::size_t got = std::fread(first.data() + filled, 1, first.size() - filled, file.get());
    if (got == 0) {
      if (std::ferror(file.get()))
        return error_response(500);
      break;  // the file ended early
    }
    filled += got;
  }
  // Nothing is left to stream when the file ended early or the range fits the piece: a length of
  // 8192 stays in memory, while 8193 holds 8192 bytes and leaves 1 in the file.
  if (filled < first.size() || length == first.size()) {
    first.resize(filled);
    response.body = ResponseBody(std::move(first));
    return response;
  }
  // The handle stands right after the first piece, as this constructor requires, and ownership of
  // the open file passes to the body.
  response.body = ResponseBody(std::move(first), std::move(file), length - filled);
  return response;
}

}  // namespace

// No exception reaches the calling thread. Building the 500 allocates strings and headers itself
// and may fail for the same reason, hence the inner try; the last resort is a default response,
// which has neither headers nor text.
SiteResponse serve(const SiteRoot& root, const SiteRequest& request) {
  try {
    return serve_unchecked(root, request);
  } catch (...) {
    // Out of memory for a large body, as a rule; the request fails, the shell goes on.
    try {
      return error_response(500);
    } catch (...) {
      return SiteResponse{};  // status 500; nothing more could be allocated
    }
  }
}

}  // namespace vantor
