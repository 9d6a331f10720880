#pragma once

#include "core/ports/url_launcher.hpp"

namespace vantor {

// Opens http and https addresses with the user's default browser through the shell
// (ShellExecuteExW, verb "open"). Any other text, every other scheme (file:, javascript:,
// ms-settings:, ...) and anything that only looks like a web address is refused before the
// shell sees it, since the shell would start whatever program claims it. What is handed
// over is the address as the URL parser writes it, not the caller's text.
//
// Threads: any but the UI thread of a window it could block; COM is initialised on the
// calling thread for the call, as the shell requires.
class ShellUrlLauncher final : public UrlLauncher {
 public:
  bool open(const std::string& url) override;
};

}  // namespace vantor
