#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantor {

// The parts of an absolute URL that decide where it points, read the way browsers read
// URLs: surrounding control characters and spaces trimmed, tabs and line breaks
// dropped, scheme and host lower-cased (ASCII), credentials skipped.
struct UrlHead {
  std::string scheme;
  std::optional<std::string> host;  // absent when the URL has no authority
  bool has_port = false;            // an explicit, non-empty port
};

// Nothing for a relative or unparsable URL. Threads: any; pure functions.
std::optional<UrlHead> parse_url_head(std::string_view url);

// True when the URL's origin is the app origin (scheme, host, no port). Also declared
// with the command surface, which uses it for the permission rule and sender check.
bool has_app_origin(std::string_view url);

}  // namespace vantor
