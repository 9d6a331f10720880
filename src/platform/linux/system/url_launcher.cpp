/*
 * Hands a checked web address to the desktop's default handler and, if that fails, starts xdg-open
 * with it.
 */
#include "platform/linux/system/url_launcher.hpp"

#include <gio/gio.h>

#include "core/url/url.hpp"

namespace vantor::linux_edition {

bool GioUrlLauncher::open(const std::string& text) {
  // Any other scheme would start whatever program claims it (a file manager for file:).
  const auto address = browser_address(text);
  if (!address)
    return false;
  const std::string& url = *address;

  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
    return true;
  // Also resets the pointer to null, which the spawn below needs to report into it.
  g_clear_error(&error);

  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              G_SPAWN_STDERR_TO_DEV_NULL);
  const gboolean spawned =
      g_spawn_async(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, &error);
  g_clear_error(&error);
  // True means only that xdg-open was started; its own later failure is not seen here.
  return spawned;
}

}  // namespace vantor::linux_edition
