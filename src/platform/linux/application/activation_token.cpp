#include "platform/linux/application/activation_token.hpp"

#include <gdk/gdkx.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace vantor::linux_edition {
namespace {

constexpr const char* kTokenKey = "activation-token";
constexpr const char* kStartupIdKey = "desktop-startup-id";

// The token this process was launched with; read once, then out of the environment.
gchar* launch_token = nullptr;

// Makes the token the display's startup id, which the next window to come forward uses:
// on X11 as its startup id and launch time, on Wayland as its xdg-activation token.
void apply_token(const char* token) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || token == nullptr || token[0] == '\0')
    return;
  if (GDK_IS_X11_DISPLAY(display))
    gdk_x11_display_set_startup_notification_id(display, token);
#ifdef GDK_WINDOWING_WAYLAND
  else if (GDK_IS_WAYLAND_DISPLAY(display))
    gdk_wayland_display_set_startup_notification_id(display, token);
#endif
}

}  // namespace
}  // namespace vantor::linux_edition

extern "C" {

struct VantorApplication {
  GtkApplication parent_instance;
};

struct VantorApplicationClass {
  GtkApplicationClass parent_class;
};

G_DEFINE_TYPE(VantorApplication, vantor_application, GTK_TYPE_APPLICATION)

// A second launch, before it forwards its command line: the token travels with it.
static void vantor_application_add_platform_data(GApplication* application,
                                                 GVariantBuilder* builder) {
  G_APPLICATION_CLASS(vantor_application_parent_class)->add_platform_data(application, builder);
  using vantor::linux_edition::launch_token;
  if (launch_token != nullptr && launch_token[0] != '\0')
    g_variant_builder_add(builder, "{sv}", vantor::linux_edition::kTokenKey,
                          g_variant_new_string(launch_token));
}

// The running instance, before it handles a forwarded command line. GTK applies a startup
// id itself; the token stands in for one that the launcher did not give.
static void vantor_application_before_emit(GApplication* application, GVariant* platform_data) {
  G_APPLICATION_CLASS(vantor_application_parent_class)->before_emit(application, platform_data);
  const char* token = nullptr;
  const char* startup_id = nullptr;
  if (g_variant_lookup(platform_data, vantor::linux_edition::kStartupIdKey, "&s", &startup_id) &&
      startup_id[0] != '\0')
    return;
  if (g_variant_lookup(platform_data, vantor::linux_edition::kTokenKey, "&s", &token))
    vantor::linux_edition::apply_token(token);
}

static void vantor_application_class_init(VantorApplicationClass* type) {
  G_APPLICATION_CLASS(type)->add_platform_data = vantor_application_add_platform_data;
  G_APPLICATION_CLASS(type)->before_emit = vantor_application_before_emit;
}

static void vantor_application_init(VantorApplication*) {}

}  // extern "C"

namespace vantor::linux_edition {

GtkApplication* new_application(const char* application_id, GApplicationFlags flags) {
  if (launch_token == nullptr) {
    launch_token = g_strdup(g_getenv("XDG_ACTIVATION_TOKEN"));
    g_unsetenv("XDG_ACTIVATION_TOKEN");
    // GTK took any startup id at load time; without one the token is this launch's.
    GdkDisplay* display = gdk_display_get_default();
    const bool has_startup_id = display != nullptr && GDK_IS_X11_DISPLAY(display) &&
                                gdk_x11_display_get_startup_notification_id(display) != nullptr;
    if (!has_startup_id && launch_token != nullptr)
      apply_token(launch_token);
  }
  return GTK_APPLICATION(g_object_new(vantor_application_get_type(), "application-id",
                                      application_id, "flags", flags, nullptr));
}

}  // namespace vantor::linux_edition
