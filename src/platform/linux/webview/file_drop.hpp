#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "core/app/system_events.hpp"

namespace vantor::linux_edition {

// Takes drags of files from other applications (text/uri-list) away from the web view,
// so they reach the shell rather than the page; drags that start inside the page (its
// own elements, or files it handles through the File API after such a drag) keep going
// to the web view.
//
// Threads: UI thread. `report` receives files_entered, files_over, files_left and
// files_dropped; the state lives as long as the widget.
void take_file_drops(GtkWidget* view, std::function<void(const WindowEvent&)> report);

}  // namespace vantor::linux_edition
