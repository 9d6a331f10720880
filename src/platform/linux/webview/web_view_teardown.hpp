#pragma once

#include <webkit2/webkit2.h>

namespace vantor::linux_edition {

// Lets go of what a web view about to be destroyed would otherwise keep alive for the rest
// of the process. WebKitGTK (GTK 3) gives every web view a hidden text view of its own as
// an internal child, to translate key bindings into editing commands, and neither destroys
// nor unparents it when the view goes: every closed window would leave one behind, with its
// text buffer, layout and signal handlers (about 20 KiB each). Removing it from the view,
// as WebKit itself removes its children, drops the view's reference, and WebKit forgets it.
// Call on the UI thread, before the view is destroyed; the view takes no key input after.
void release_internal_children(WebKitWebView* view);

}  // namespace vantor::linux_edition
