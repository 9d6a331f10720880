#pragma once

namespace vantor::linux_edition {

// Gives every window of the program the application icon: the desktop's icon theme
// when the installation put the icon there (a system package does), else the copies
// built into the program (the build tree, a per-user folder), so the windows look the
// same wherever the program runs from.
//
// Threads: the UI thread, once, after GTK is initialised and before the first window.
void install_application_icon();

}  // namespace vantor::linux_edition
