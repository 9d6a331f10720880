#pragma once

namespace vantor::linux_edition {

// The program: builds the application on GTK and WebKitGTK, runs the setup step when
// the first instance starts, forwards later launches to it, and returns the exit
// status once the last window has closed.
// Threads: the main thread, which becomes the UI thread.
int run(int argc, char** argv);

}  // namespace vantor::linux_edition
