/*
 * Parses absolute URLs into a Url, writes them back in normalized form, and builds origin checks,
 * web address filters and form data on top of that. parse_url cleans the text, reads the scheme
 * and picks a branch for file, other special, authority, plain path or opaque path addresses. The
 * helpers fill the same Url from left to right: authority, then path, then query and fragment. The
 * scheme has to be set first, because slashes, encode sets and default ports depend on it. A
 * helper that returns false may leave the Url half filled, and parse_url then drops it.
 */
#include "core/url/url.hpp"

#include <algorithm>

#include "core/url/host.hpp"
#include "core/url/percent_encoding.hpp"

namespace vantor {

using url_detail::EncodeSet;
using url_detail::parse_host;
using url_detail::percent_decode;
using url_detail::percent_encode;

namespace {

constexpr int kEnd = -1;

bool is_ascii_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(int c) {
  return c >= '0' && c <= '9';
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Expects a lower-case scheme. "file" has no port here, which is also why tuple_origin gives it no
// origin.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws")
    return 80;
  if (scheme == "https" || scheme == "wss")
    return 443;
  if (scheme == "ftp")
    return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return default_port(scheme).has_value() || scheme == "file";
}

// Browsers drop leading and trailing C0 controls and spaces, and every tab and line
// break inside, before they parse an address.
std::string clean_input(std::string_view text) {
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back()))
    text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r')
      out += c;
  }
  return out;
}

bool is_single_dot(std::string_view segment) {
  return segment == "." || ascii_lower(segment) == "%2e";
}

// Escaped dots count too, since the path encoding leaves "%2e" as it is; without this,
// "/a/%2e%2e/b" would keep a step up hidden in the path.
bool is_double_dot(std::string_view segment) {
  const std::string lower = ascii_lower(segment);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(text[0]) && text[1] == ':';
}

// Reads the input from one position on, the way the parser's later states do.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  int at(std::size_t position) const {
    return position < text_.size() ? static_cast<unsigned char>(text_[position]) : kEnd;
  }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

void parse_query_and_fragment(Url& url, std::string_view rest) {
  // `rest` starts at "?" or "#", or is empty.
  if (!rest.empty() && rest.front() == '?') {
    const std::size_t hash = rest.find('#');
    // For "?a=1#b", hash is 4 and the count 3, which leaves out both marks and gives "a=1". A bare
    // "?" gives a query that is present but empty, and href writes the mark back.
    const std::string_view query = rest.substr(1, hash == std::string_view::npos ? hash : hash - 1);
    url.query =
        percent_encode(query, url.is_special() ? EncodeSet::special_query : EncodeSet::query);
    rest = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
  }
  if (!rest.empty() && rest.front() == '#')
    url.fragment = percent_encode(rest.substr(1), EncodeSet::fragment);
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 &&
      is_normalized_windows_drive_letter(url.path.front())) {
    return;
  }
  if (!url.path.empty())
    url.path.pop_back();
}

// The path state: segments up to "?", "#" or the end, with "." and ".." resolved.
void parse_path(Url& url, std::string_view rest) {
  const bool special = url.is_special();
  const Reader input(rest);
  std::string buffer;
  for (std::size_t position = 0;; ++position) {
    const int c = input.at(position);
    const bool slash = c == '/' || (special && c == '\\');
    if (c != kEnd && !slash && c != '?' && c != '#') {
      buffer += percent_encode(std::string_view(&rest[position], 1), EncodeSet::path);
      continue;
    }
    if (is_double_dot(buffer)) {
      shorten_path(url);
      // A dot segment at the end leaves an empty segment, which keeps the closing slash: "a/b/.."
      // gives "/a/", while "a/b/../c" gives "/a/c".
      if (!slash)
        url.path.emplace_back();
    } else if (is_single_dot(buffer)) {
      if (!slash)
        url.path.emplace_back();
    } else {
      if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer))
        buffer[1] = ':';
      url.path.push_back(buffer);
    }
    buffer.clear();
    if (c == '?' || c == '#') {
      parse_query_and_fragment(url, rest.substr(position));
      return;
    }
    if (c == kEnd)
      return;
  }
}

// The path start state: one leading slash belongs to the path's syntax, not to it.
void parse_path_start(Url& url, std::string_view rest) {
  const bool special = url.is_special();
  if (special) {
    if (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
      rest.remove_prefix(1);
    parse_path(url, rest);
    return;
  }
  if (rest.empty())
    return;
  if (rest.front() == '?' || rest.front() == '#') {
    parse_query_and_fragment(url, rest);
    return;
  }
  if (rest.front() == '/')
    rest.remove_prefix(1);
  parse_path(url, rest);
}

bool parse_port(Url& url, std::string_view text) {
  if (text.empty())
    return true;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c))
      return false;
    // Checking after each digit keeps the value small enough that a long text cannot overflow;
    // leading zeros are accepted.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535)
      return false;
  }
  if (default_port(url.scheme) != value)
    url.port = static_cast<std::uint16_t>(value);
  return true;
}

// The authority (credentials, host, port), then the path.
bool parse_authority(Url& url, std::string_view rest) {
  const bool special = url.is_special();
  // The authority is cut off first, so an "@" or ":" in the path or query is not taken for
  // credentials or a port.
  const std::size_t end = rest.find_first_of(special ? std::string_view("/?#\\") : "/?#");
  const std::string_view authority = rest.substr(0, end);
  const std::string_view after =
      end == std::string_view::npos ? std::string_view() : rest.substr(end);

  std::string_view host_and_port = authority;
  // The last "@" splits off the host and the first ":" splits the credentials: "u@x:p@h" gives
  // user "u%40x", password "p" and host "h".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    const std::size_t colon = credentials.find(':');
    url.username = percent_encode(credentials.substr(0, colon), EncodeSet::userinfo);
    if (colon != std::string_view::npos)
      url.password = percent_encode(credentials.substr(colon + 1), EncodeSet::userinfo);
    host_and_port = authority.substr(at + 1);
    if (host_and_port.empty())
      return false;
  }

  std::size_t colon = std::string_view::npos;
  bool inside_brackets = false;
  // Colons inside brackets belong to an IPv6 address; in "[::1]:8080" only the one after "]"
  // starts the port.
  for (std::size_t i = 0; i < host_and_port.size(); ++i) {
    if (host_and_port[i] == '[')
      inside_brackets = true;
    else if (host_and_port[i] == ']')
      inside_brackets = false;
    else if (host_and_port[i] == ':' && !inside_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = host_and_port.substr(0, colon);
  if (host_text.empty() && (special || colon != std::string_view::npos))
    return false;
  auto host = parse_host(host_text, special);
  if (!host)
    return false;
  url.host = std::move(*host);
  if (colon != std::string_view::npos && !parse_port(url, host_and_port.substr(colon + 1)))
    return false;
  parse_path_start(url, after);
  return true;
}

bool parse_file(Url& url, std::string_view rest) {
  url.host = "";
  const auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  if (rest.empty() || !is_slash(rest.front())) {
    parse_path(url, rest);
    return true;
  }
  if (rest.size() < 2 || !is_slash(rest[1])) {
    parse_path(url, rest.substr(1));
    return true;
  }
  rest.remove_prefix(2);
  const std::size_t end = rest.find_first_of("/\\?#");
  const std::string_view host_text = rest.substr(0, end);
  if (is_windows_drive_letter(host_text)) {
    // "file://C:/x": a drive letter where the host would be starts the path.
    parse_path(url, rest);
    return true;
  }
  if (!host_text.empty()) {
    auto host = parse_host(host_text, true);
    if (!host)
      return false;
    url.host = *host == "localhost" ? std::string() : std::move(*host);
  }
  parse_path_start(url, end == std::string_view::npos ? std::string_view() : rest.substr(end));
  return true;
}

}  // namespace

bool Url::is_special() const {
  return is_special_scheme(scheme);
}

std::string Url::pathname() const {
  if (has_opaque_path)
    return path.empty() ? std::string() : path.front();
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

// With no host, a path of "" and "p" is written as "foo:/.//p"; parsing that drops the "." and
// gives the same path again.
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty())
        out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port)
      out += ":" + std::to_string(*port);
  } else if (!has_opaque_path && path.size() > 1 && path.front().empty()) {
    // Keeps "//p" from reading as an authority when the URL is parsed again.
    out += "/.";
  }
  out += pathname();
  if (query)
    out += "?" + *query;
  if (fragment)
    out += "#" + *fragment;
  return out;
}

std::optional<Origin> tuple_origin(const Url& url) {
  // The text inside a blob address is parsed as a URL of its own. Only http and https are
  // followed, so the recursion ends after one step.
  if (url.scheme == "blob") {
    const auto inner = parse_url(url.pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https"))
      return tuple_origin(*inner);
    return std::nullopt;
  }
  if (!default_port(url.scheme) || !url.host)
    return std::nullopt;
  return Origin{url.scheme, *url.host, url.port};
}

std::string Url::origin() const {
  const auto tuple = tuple_origin(*this);
  if (!tuple)
    return "null";
  std::string out = tuple->scheme + "://" + tuple->host;
  if (tuple->port)
    out += ":" + std::to_string(*tuple->port);
  return out;
}

std::optional<Url> parse_url(std::string_view text) {
  const std::string input = clean_input(text);
  const Reader reader(input);
  if (!is_ascii_alpha(reader.at(0)))
    return std::nullopt;
  std::size_t colon = 1;
  // No base address is supported: text without a scheme, such as "example.com/x", stops at a
  // character no scheme may hold, or at the end, and gives nothing. "localhost:8080" reads as
  // scheme "localhost" with the opaque path "8080".
  for (;; ++colon) {
    const int c = reader.at(colon);
    if (c == ':')
      break;
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  }

  Url url;
  url.scheme = ascii_lower(std::string_view(input).substr(0, colon));
  std::string_view rest = std::string_view(input).substr(colon + 1);

  if (url.scheme == "file") {
    if (!parse_file(url, rest))
      return std::nullopt;
    return url;
  }
  if (url.is_special()) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
      rest.remove_prefix(1);
    if (!parse_authority(url, rest))
      return std::nullopt;
    return url;
  }
  if (rest.starts_with("//")) {
    if (!parse_authority(url, rest.substr(2)))
      return std::nullopt;
    return url;
  }
  if (rest.starts_with("/")) {
    parse_path(url, rest.substr(1));
    return url;
  }
  // An opaque path, as in "mailto:" or "data:" addresses.
  url.has_opaque_path = true;
  const std::size_t end = rest.find_first_of("?#");
  url.path.push_back(percent_encode(rest.substr(0, end), EncodeSet::c0_control));
  if (end != std::string_view::npos)
    parse_query_and_fragment(url, rest.substr(end));
  return url;
}

// Answers false whenever either side has no tuple origin, so even two equal "file:" addresses are
// not of the same origin.
bool same_origin(std::string_view a, std::string_view b) {
  const auto first = parse_url(a);
  const auto second = parse_url(b);
  if (!first || !second)
    return false;
  const auto first_origin = tuple_origin(*first);
  const auto second_origin = tuple_origin(*second);
  return first_origin && second_origin && *first_origin == *second_origin;
}

std::optional<std::string> http_address(std::string_view text) {
  const auto url = parse_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https"))
    return std::nullopt;
  return url->href();
}

std::optional<std::string> browser_address(std::string_view text) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  const auto starts = [&](std::string_view prefix) {
    return text.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(),
                                                     [&](char p, char t) { return p == lower(t); });
  };
  // These checks look at the raw text, because parse_url would trim spaces, drop line breaks and
  // read a backslash as a slash before anything could refuse them.
  if (!(starts("http://") || starts("https://")) ||
      !std::all_of(text.begin(), text.end(),
                   [](char c) { return c > 0x20 && c < 0x7f && c != '\\'; })) {
    return std::nullopt;
  }
  const auto url = parse_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host ||
      url->host->empty()) {
    return std::nullopt;
  }
  return url->href();
}

FormPairs parse_form(std::string_view text) {
  FormPairs pairs;
  const auto decode = [](std::string_view part) {
    std::string plus_as_space(part);
    for (char& c : plus_as_space) {
      if (c == '+')
        c = ' ';
    }
    // "+" is replaced before decoding, so an escaped plus survives: "a+b=1%2B2" gives the name "a
    // b" and the value "1+2".
    return percent_decode(plus_as_space);
  };
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view sequence = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (sequence.empty())
      continue;
    const std::size_t equals = sequence.find('=');
    const std::string_view name = sequence.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : sequence.substr(equals + 1);
    pairs.emplace_back(decode(name), decode(value));
  }
  return pairs;
}

std::string serialize_form(const FormPairs& pairs) {
  const auto encode = [](std::string_view text) {
    std::string out;
    for (char c : text) {
      if (c == ' ')
        out += '+';
      else
        out += percent_encode(std::string_view(&c, 1), EncodeSet::form);
    }
    return out;
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least "=", so `out` is empty only before the first one.
    if (!out.empty())
      out += '&';
    out += encode(name) + "=" + encode(value);
  }
  return out;
}

// A query that has text is kept as it stands: "x=1" with the pair "a", "b c" becomes "x=1&a=b+c".
// A missing or empty one is replaced, so no "&" comes first.
void append_query_pairs(Url& url, const FormPairs& pairs) {
  const std::string encoded = serialize_form(pairs);
  if (!url.query)
    url.query = encoded;
  else if (url.query->empty())
    *url.query = encoded;
  else
    *url.query += "&" + encoded;
}

}  // namespace vantor
