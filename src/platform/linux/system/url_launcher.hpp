#pragma once

#include "core/ports/url_launcher.hpp"

namespace vantor::linux_edition {

// Opens web addresses with the desktop's default handler for the address's scheme
// (GIO's x-scheme-handler/http(s) association, which a user or a test sets in
// mimeapps.list), falling back to xdg-open. Only http and https addresses are opened, as
// the URL parser writes them; every other scheme and anything that only looks like a web
// address is refused. The address goes to the handler as one argument; no shell ever
// reads it.
//
// Threads: any.
class GioUrlLauncher final : public UrlLauncher {
 public:
  bool open(const std::string& url) override;
};

}  // namespace vantor::linux_edition
