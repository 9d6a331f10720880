#pragma once

#include <webkit2/webkit2.h>

#include "core/serve/site_server.hpp"
#include "platform/linux/ui_dispatcher.hpp"

namespace vantor::linux_edition {

// Registers the private scheme that serves the site, as a secure and CORS-enabled
// scheme so the page is a secure context. Each request is served on a thread of its
// own; the answer is handed back to WebKit on the UI thread.
// Threads: UI thread; `root` and `ui` must outlive the context.
void register_site_scheme(WebKitWebContext* context, const SiteRoot& root, UiDispatcher& ui);

}  // namespace vantor::linux_edition
