#pragma once

#include <gtk/gtk.h>

namespace vantor::linux_edition {

// The GtkApplication of the program, which also lets a launcher's permission to raise a
// window reach the window that comes forward for that launch.
//
// Launchers hand that permission over in DESKTOP_STARTUP_ID (X11 startup notification; the
// older Wayland launchers) or XDG_ACTIVATION_TOKEN (xdg-activation on Wayland; newer
// launchers set both). GTK 3 knows only the first: it forwards it with a second launch's
// command line to the running instance and applies it there. This application forwards
// the second as well, as "activation-token" beside GTK's "desktop-startup-id", and applies
// it when the launcher gave no startup id, on the first launch too. The variable is taken
// out of the environment so that processes the program starts do not spend the token.
//
// Threads: create on the main thread after GTK is initialised; the hooks run on it.
GtkApplication* new_application(const char* application_id, GApplicationFlags flags);

}  // namespace vantor::linux_edition
