#pragma once

// Which documents may hold the page's invoke function: those whose URL has exactly the app
// origin. Compares parsed origins, never string prefixes, so "vantor://localhost.evil" and
// "vantor://localhost:1" stay out.

#include <optional>
#include <string>

namespace vantor::web_extension {

struct Origin {
  std::string scheme;  // lower case, as URL parsers normalise it
  std::string host;    // as written: percent escapes are not decoded
  int port = -1;       // -1 when the URL names no port

  bool operator==(const Origin&) const = default;
};

// The origin of an absolute URL with a host, or nothing.
std::optional<Origin> origin_of(const char* url);

// True when url parses and its origin equals app.
bool has_origin(const char* url, const Origin& app);

}  // namespace vantor::web_extension
