#include "platform/linux/webview/extension/app_origin.hpp"

#include <glib.h>

#include <string_view>

namespace vantor::web_extension {

namespace {

// GLib decodes percent escapes in a host even when asked to keep URLs encoded, so
// "vantor://local%68ost" would read as localhost; the web engine keeps that host as written,
// making it another origin. An escaped authority is never the app's.
bool authority_has_escape(std::string_view url) {
  const auto start = url.find("://");
  if (start == std::string_view::npos) {
    return false;
  }
  const auto authority = url.substr(start + 3);
  return authority.substr(0, authority.find_first_of("/?#")).find('%') != std::string_view::npos;
}

}  // namespace

std::optional<Origin> origin_of(const char* url) {
  if (url == nullptr || authority_has_escape(url)) {
    return std::nullopt;
  }
  // NON_DNS keeps GLib from rewriting the host as an internationalised domain name; ENCODED
  // leaves the rest of the URL as written.
  GUri* parsed =
      g_uri_parse(url, static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS), nullptr);
  if (parsed == nullptr) {
    return std::nullopt;
  }
  std::optional<Origin> origin;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme != nullptr && host != nullptr && *host != '\0') {
    origin = Origin{scheme, host, g_uri_get_port(parsed)};
  }
  g_uri_unref(parsed);
  return origin;
}

bool has_origin(const char* url, const Origin& app) {
  const auto origin = origin_of(url);
  return origin.has_value() && *origin == app;
}

}  // namespace vantor::web_extension
