#include "platform/windows/application/startup.hpp"

#include <windows.h>

#include <cstdio>

#include "core/app_identity.hpp"
#include "core/result.hpp"
#include "platform/windows/webview/webview2_runtime.hpp"

namespace vantor::windows_edition {
namespace {

// Start-up failures have no window to show them in: the text goes to the standard error
// stream (a GUI program's stderr still reaches a file or pipe it was given) and the
// process ends before any window appears or any file is written.
int fatal(const std::string& cause) {
  std::fprintf(stderr, "%s: %s\n", std::string(kFatalStartText).c_str(), cause.c_str());
  std::fflush(stderr);
  return 1;
}

// Building the application: every facility that must exist before the setup step. The
// web view runtime comes first, as nothing else is any use without it.
Result<void> build_application() {
  auto runtime = find_webview2_runtime();
  if (!runtime)
    return std::unexpected(runtime.error());
  // The web view host on WebView2 comes with the next step of the Windows edition; until
  // then a machine that has a runtime learns that plainly instead of seeing no window.
  return fail("this build has no web view host yet (WebView2 runtime " + *runtime + " found)");
}

}  // namespace

int run(const std::vector<std::string>& command_line) {
  (void)command_line;
  if (auto built = build_application(); !built)
    return fatal(built.error().message);
  return 0;
}

}  // namespace vantor::windows_edition
