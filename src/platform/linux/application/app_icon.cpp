#include "platform/linux/application/app_icon.hpp"

#include <gtk/gtk.h>

#include <string>

#include "core/app_identity.hpp"

namespace vantor::linux_edition {
namespace {

// The hicolor sizes built into the program (resources/icons/icons.gresource.xml).
constexpr int kBundledSizes[] = {16, 24, 32, 48, 64, 128, 256};
constexpr const char* kBundledFolder = "/kr/vantor/office/icons";

GList* bundled_icons(const std::string& name) {
  GList* icons = nullptr;
  for (int size : kBundledSizes) {
    const std::string path = std::string(kBundledFolder) + "/" + std::to_string(size) + "x" +
                             std::to_string(size) + "/apps/" + name + ".png";
    // A missing size is a build fault, but a window without one icon size still works.
    if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(path.c_str(), nullptr))
      icons = g_list_append(icons, icon);
  }
  return icons;
}

}  // namespace

void install_application_icon() {
  const std::string name(kAppId);
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme != nullptr && gtk_icon_theme_has_icon(theme, name.c_str())) {
    gtk_window_set_default_icon_name(name.c_str());
    return;
  }
  GList* icons = bundled_icons(name);
  if (icons != nullptr)
    gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

}  // namespace vantor::linux_edition
