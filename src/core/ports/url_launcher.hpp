#pragma once

#include <string>

namespace vantor {

// Opens a web address with the desktop's default handler (the user's browser).
//
// Threads: any; returns once the handler was started, not when it is done.
class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;
  // False only when no way to open the address worked.
  virtual bool open(const std::string& url) = 0;
};

}  // namespace vantor
