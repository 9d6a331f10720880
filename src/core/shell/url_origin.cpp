/*
 * Reads just enough of a URL to tell where it points, without a full parse. The input is cleaned
 * first, then split at its first colon into scheme and rest, and the authority in the rest is cut
 * down to host and port. The origin test runs the same parse and compares the parts with the app's
 * own scheme and host. A URL that cannot be read gives nothing, which the origin test counts as a
 * mismatch.
 */
#include "core/shell/url_origin.hpp"

#include <algorithm>

#include "core/app_identity.hpp"

namespace vantor {

namespace {

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Browsers ignore leading and trailing C0 controls and spaces, and tabs and line breaks
// anywhere, before they parse.
std::string clean_input(std::string_view url) {
  // Where char is signed, bytes above 0x7F are negative and would pass as <= 0x20, so the cast
  // keeps UTF-8 text at either end from being trimmed.
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!url.empty() && is_c0_or_space(url.front()))
    url.remove_prefix(1);
  while (!url.empty() && is_c0_or_space(url.back()))
    url.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(url.size());
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r')
      cleaned += c;
  }
  return cleaned;
}

}  // namespace

std::optional<UrlHead> parse_url_head(std::string_view url) {
  const std::string input = clean_input(url);
  const std::size_t colon = input.find(':');
  if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(input[0]))
    return std::nullopt;

  UrlHead head;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = input[i];
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
    head.scheme += ascii_lower(c);
  }

  std::string_view rest = std::string_view(input).substr(colon + 1);
  const bool special = is_special_scheme(head.scheme);
  // "https:\\host" therefore has an authority, while the same two backslashes after a non-special
  // scheme leave the host absent.
  const auto is_slash = [special](char c) { return c == '/' || (special && c == '\\'); };
  if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) {
    // Special schemes tolerate missing slashes, but no URL this shell cares about
    // arrives that way; without an authority there is no host to compare.
    return head;
  }
  rest.remove_prefix(2);
  if (special) {
    while (!rest.empty() && is_slash(rest.front()))
      rest.remove_prefix(1);
  }

  // find_first_of gives npos when no delimiter follows, and min turns that into the full length.
  const std::size_t authority_end =
      std::min(rest.size(), rest.find_first_of(special ? std::string_view("/?#\\") : "/?#"));
  std::string_view authority = rest.substr(0, authority_end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }

  // The host ends at the first colon outside an IPv6 literal's brackets.
  std::size_t host_end = authority.size();
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[')
      in_brackets = true;
    if (authority[i] == ']')
      in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      host_end = i;
      break;
    }
  }
  std::string host;
  for (char c : authority.substr(0, host_end))
    host += ascii_lower(c);

  if (host_end < authority.size()) {
    const std::string_view port = authority.substr(host_end + 1);
    // "host:" passes with has_port false and "host:80a" makes the whole URL unparsable. A scheme's
    // default port gets no special treatment, so ":443" after an https host still counts as a
    // port.
    if (!std::all_of(port.begin(), port.end(), is_ascii_digit))
      return std::nullopt;
    head.has_port = !port.empty();
  }
  head.host = std::move(host);
  return head;
}

bool has_app_origin(std::string_view url) {
  const auto head = parse_url_head(url);
  return head && head->scheme == kAppScheme && head->host == kAppHost && !head->has_port;
}

}  // namespace vantor
