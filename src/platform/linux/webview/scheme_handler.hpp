#pragma once

#include <webkit2/webkit2.h>

#include "core/serve/site_server.hpp"
#include "platform/linux/application/ui_dispatcher.hpp"

namespace vantor::linux_edition {

// Registers the private scheme that serves the site, as a secure and CORS-enabled
// scheme so the page is a secure context. Requests are served by a small fixed pool of
// threads; the answer is handed back to WebKit on the UI thread, and a large file body
// is read piece by piece while WebKit sends it.
// Threads: UI thread; `root` and `ui` must outlive the context.
void register_site_scheme(WebKitWebContext* context, const SiteRoot& root, UiDispatcher& ui);

}  // namespace vantor::linux_edition
