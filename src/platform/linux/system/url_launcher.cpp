#include "platform/linux/system/url_launcher.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <string_view>

#include "core/url/url.hpp"

namespace vantor::linux_edition {

namespace {

// The text itself must begin with the scheme, in any letter case, and hold nothing a
// parser would quietly drop or mend (spaces, control characters, non-ASCII, backslashes).
bool looks_like_web_address(std::string_view text) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  const auto starts = [&](std::string_view prefix) {
    return text.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin(),
                                                     [&](char p, char t) { return p == lower(t); });
  };
  return (starts("http://") || starts("https://")) &&
         std::all_of(text.begin(), text.end(),
                     [](char c) { return c > 0x20 && c < 0x7f && c != '\\'; });
}

}  // namespace

bool GioUrlLauncher::open(const std::string& text) {
  // Any other scheme would start whatever program claims it (a file manager for file:).
  if (!looks_like_web_address(text))
    return false;
  const auto parsed = parse_url(text);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host ||
      parsed->host->empty())
    return false;
  const std::string url = parsed->href();

  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
    return true;
  g_clear_error(&error);

  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL);
  const gboolean spawned =
      g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, &error);
  g_clear_error(&error);
  return spawned;
}

}  // namespace vantor::linux_edition
