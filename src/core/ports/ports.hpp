#pragma once

#include "core/ports/dialogs.hpp"
#include "core/ports/environment.hpp"
#include "core/ports/file_system.hpp"
#include "core/ports/text_case.hpp"
#include "core/ports/web_view_host.hpp"

namespace vantor {

// The world as the core sees it. Owned by the platform's entry (or a test), outliving
// every core object that holds this.
struct Ports {
  WebViewHost& host;
  Dialogs& dialogs;
  Folders& folders;
  FileSystem& files;
  SecureRandom& random;
  Clock& clock;
  TextCase& text_case;
};

}  // namespace vantor
