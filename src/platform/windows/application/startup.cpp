#include "platform/windows/application/startup.hpp"

#include <windows.h>

#include <cstdio>

#include "core/app_identity.hpp"
#include "core/documents/document_paths.hpp"
#include "core/documents/opener.hpp"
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

int run(const ForwardedLaunch& launch) {
  (void)launch.arguments;  // the setup step reads them once the web view host exists
  // Documents handed over by later launches before the shell exists wait here; the setup
  // step opens them after the command line's own.
  static StartupPathList early_documents;
  // One instance per user, claimed before anything else is built: a later launch hands its
  // documents and folder over and ends with status 0, whatever state this one is in.
  static SingleInstance instance;
  auto first = claim_or_forward(instance, launch, [](ForwardedLaunch later) {
    early_documents.append(candidates(later.arguments, later.working_directory));
  });
  if (!first)
    return fatal("the single instance: " + first.error().message);
  if (!*first)
    return 0;
  if (auto built = build_application(); !built)
    return fatal(built.error().message);
  return 0;
}

}  // namespace vantor::windows_edition
