#include "platform/windows/application/startup.hpp"

#include <ole2.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/app/startup.hpp"
#include "core/app_identity.hpp"
#include "core/documents/document_paths.hpp"
#include "core/documents/opener.hpp"
#include "core/result.hpp"
#include "core/serve/worker_pool.hpp"
#include "core/update/signed_updater.hpp"
#include "page_scripts.hpp"
#include "platform/windows/application/message_loop.hpp"
#include "platform/windows/application/ui_dispatcher.hpp"
#include "platform/windows/dialogs/file_dialogs.hpp"
#include "platform/windows/files/known_folders.hpp"
#include "platform/windows/files/win32_file_system.hpp"
#include "platform/windows/network/loopback_server.hpp"
#include "platform/windows/network/winhttp_fetcher.hpp"
#include "platform/windows/network/winhttp_http_client.hpp"
#include "platform/windows/signin/credential_store.hpp"
#include "platform/windows/system/secure_random.hpp"
#include "platform/windows/system/url_launcher.hpp"
#include "platform/windows/system/wide_text.hpp"
#include "platform/windows/system/win32_text_case.hpp"
#include "platform/windows/updates/nsis_installer.hpp"
#include "platform/windows/webview/bridge_channel.hpp"
#include "platform/windows/webview/site_scheme.hpp"
#include "platform/windows/webview/webview2_environment.hpp"
#include "platform/windows/webview/webview2_host.hpp"
#include "platform/windows/webview/webview2_runtime.hpp"

namespace vantor::windows_edition {
namespace {

// Start-up failures have no window to show them in: the text goes to the standard error
// stream (a GUI program's stderr still reaches a file or pipe it was given) and the
// process ends before any window appears.
int fatal(const std::string& cause) {
  std::fprintf(stderr, "%s: %s\n", std::string(kFatalStartText).c_str(), cause.c_str());
  std::fflush(stderr);
  return 1;
}

// Leaves at once: no destructor of a web view object, a window or a thread of ours runs on
// the way out (they may be waiting on a UI thread that no longer turns).
[[noreturn]] void leave(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// How long an ending session may take before the process leaves regardless: closing the
// windows normally takes a fraction of this.
constexpr auto kEndingGrace = std::chrono::seconds(4);

// The work per site request is a path check, an open and a first piece of the file; the
// rest streams later. A save waiting for its upload needs only the UI thread.
constexpr std::size_t kTransportWorkers = 4;

// Should anything still hold the process once its session ends (a dialog of another thread
// running its own loop), it leaves anyway.
void leave_within_grace() {
  static std::once_flag watchdog;
  std::call_once(watchdog, [] {
    std::thread([] {
      std::this_thread::sleep_for(kEndingGrace);
      leave(0);
    }).detach();
  });
}

std::optional<std::string> environment_variable(const char* name) {
  const std::wstring wide_name = wide_from_utf8(name);
  const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (length == 0)
    return std::nullopt;
  std::wstring value(length, L'\0');
  const DWORD written = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), length);
  value.resize(written < length ? written : 0);
  return utf8_from_wide(value);
}

std::filesystem::path program_path() {
  std::wstring name(32768, L'\0');
  const DWORD length = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
  name.resize(length < name.size() ? length : 0);
  return std::filesystem::path(name);
}

// Launches handed over by later instances. Until the shell exists they wait here, and the
// setup step opens their documents after the command line's own; from then on each goes to
// the shell on the UI thread.
class LaunchInbox {
 public:
  void receive(ForwardedLaunch launch) {  // the single instance's listener thread
    std::lock_guard lock(mutex_);
    if (deliver_) {
      deliver_(std::move(launch));
      return;
    }
    early_.append(candidates(launch.arguments, launch.working_directory));
  }
  // The documents that waited; later launches go to `deliver`.
  std::vector<std::string> open(std::function<void(ForwardedLaunch)> deliver) {
    std::lock_guard lock(mutex_);
    deliver_ = std::move(deliver);
    return early_.take();
  }

 private:
  std::mutex mutex_;
  StartupPathList early_;
  std::function<void(ForwardedLaunch)> deliver_;
};

// Everything that lives from the first launch to the end of the process.
struct Program {
  std::unique_ptr<UiDispatcher> ui;
  KnownFolders folders;
  Win32FileSystem files;
  Win32TextCase text_case;
  SystemRandom random;
  SystemClock clock;
  WinHttpClient http;
  WinsockLoopback loopback;
  ShellUrlLauncher launcher;
  WindowsCredentialStore credentials;
  WinHttpFetcher fetcher;
  std::unique_ptr<NsisInstaller> installer;
  std::unique_ptr<SignedUpdater> updater;
  SiteRoot site_root;
  // Site requests and the bridge's large messages and uploads are served here, a few at a
  // time, never on the UI thread.
  std::unique_ptr<WorkerPool> workers;
  std::unique_ptr<BridgeChannel> bridge;
  std::unique_ptr<SiteScheme> scheme;
  std::unique_ptr<WebView2Host> host;
  std::unique_ptr<Dialogs> dialogs;
  std::unique_ptr<Application> shell;
};

// The site on the app origin and the page <-> shell transport, attached to every web view.
// The invoke function comes first among the document's scripts: the bridge takes it once.
WebViewAttachments make_attachments(Program& program) {
  BridgeChannel* bridge = program.bridge.get();
  SiteScheme* scheme = program.scheme.get();
  return WebViewAttachments{
      .invoke_script = std::string(page_scripts::webview2_invoke),
      .attach_scheme = [scheme](ICoreWebView2* view,
                                const WindowLabel& label) { scheme->attach(view, label); },
      .attach_bridge = [bridge](ICoreWebView2* view,
                                const WindowLabel& label) { bridge->attach(view, label); },
      .page_changed = [bridge](const WindowLabel& label) { bridge->page_changed(label); },
      .detach_bridge = [bridge](const WindowLabel& label) { bridge->detach(label); },
      .detach_scheme = [scheme](const WindowLabel& label) { scheme->detach(label); },
  };
}

HostEvents host_events(Program& program) {
  Application* shell = program.shell.get();
  return HostEvents{
      .page_committed = [shell](const WindowLabel& label) { shell->on_page_committed(label); },
      .page_loaded = [shell](const WindowLabel& label) { shell->on_page_loaded(label); },
      .window_event =
          [shell](const WindowLabel& label, const WindowEvent& event) {
            return shell->on_window_event(label, event);
          },
      .page_ended = [shell](const WindowLabel& label) { return shell->on_page_ended(label); },
      .whats_new = [shell] { shell->on_whats_new_requested(); },
      // A logout or shutdown ends the program the way closing its windows does, so the
      // geometry reaches the disk; it asks no page.
      .session_ending = [] { leave_within_grace(); },
      .last_window_closed = [] { ::PostQuitMessage(0); },
  };
}

// Building the application: every facility that must exist before the setup step. The web
// view runtime comes first, as nothing else is any use without it.
Result<void> build_application(Program& program) {
  auto runtime = find_webview2_runtime();
  if (!runtime)
    return std::unexpected(runtime.error());
  program.ui = std::make_unique<UiDispatcher>();
  auto data_folder = webview_data_folder();
  if (!data_folder)
    return fail("the local application data folder is unknown");
  auto environment = create_webview2_environment(*data_folder);
  if (!environment)
    return std::unexpected(environment.error());

  // The file dialogs are owned by the window that asked; its handle is looked up on the UI
  // thread (the dialogs run on threads of their own).
  Program* owner_source = &program;
  program.dialogs = std::make_unique<Win32Dialogs>([owner_source](const WindowLabel& label) {
    return owner_source->ui->run_and_wait(
        [owner_source, &label] { return owner_source->host->window_handle(label); });
  });
  program.host = std::make_unique<WebView2Host>(*program.ui, program.folders,
                                                std::move(*environment), choose_download_path);
  // Should WebView2's browser process end, the windows carry on in a new one.
  program.host->set_environment_source(
      [folder = *data_folder] { return create_webview2_environment(folder); });

  Ports ports{*program.host,  *program.dialogs, program.folders,  program.files,
              program.random, program.clock,    program.text_case};
  PageScripts scripts{std::string(page_scripts::compat),
                      prepare_bridge_script(page_scripts::bridge),
                      std::string(page_scripts::import)};
  // The setup program installs the update once this process has gone, and starts the new
  // version itself; the windows close as at the end of a session (their pages have agreed).
  Program* self = &program;
  program.installer = std::make_unique<NsisInstaller>(program_path(), [self] {
    leave_within_grace();
    self->ui->post([self] { self->host->end_session(); });
  });
  program.updater = std::make_unique<SignedUpdater>(
      program.fetcher, *program.installer, windows_release_target(std::string(kAppVersion)));
  UpdateServices updates;
  updates.updater = program.updater.get();
  updates.environment = environment_variable;
  program.shell = std::make_unique<Application>(ports, std::move(scripts), program.site_root,
                                                std::move(updates));
  program.shell->use_sign_in_ports({program.http, program.loopback, program.launcher,
                                    program.credentials, program.random, program.clock});
  UiDispatcher* ui = program.ui.get();
  auto post_to_ui = [ui](std::function<void()> task) { ui->post(std::move(task)); };
  Application* shell = program.shell.get();
  program.workers = std::make_unique<WorkerPool>(kTransportWorkers);
  program.bridge = std::make_unique<BridgeChannel>(
      *program.workers, post_to_ui, program.random, [shell](CommandCall call, Responder respond) {
        shell->on_command(std::move(call), std::move(respond));
      });
  WebView2Host* host = program.host.get();
  program.scheme =
      std::make_unique<SiteScheme>([host] { return host->environment(); }, program.site_root,
                                   *program.workers, post_to_ui, *program.bridge);
  program.host->set_attachments(make_attachments(program));
  program.host->set_events(host_events(program));
  return {};
}

}  // namespace

int run(const ForwardedLaunch& launch) {
  // One instance per user, claimed before anything else is built: a later launch hands its
  // documents and folder over and ends with status 0, whatever state this one is in.
  static LaunchInbox inbox;
  static SingleInstance instance;
  auto first = claim_or_forward(instance, launch,
                                [](ForwardedLaunch later) { inbox.receive(std::move(later)); });
  if (!first)
    return fatal("the single instance: " + first.error().message);
  if (!*first)
    return 0;

  // The UI thread: a single-threaded apartment with OLE, as the web view and the drop
  // targets need.
  if (FAILED(::OleInitialize(nullptr)))
    leave(fatal("COM cannot be initialised on the UI thread"));
  static Program program;  // lives until the process ends; never destroyed
  if (auto built = build_application(program); !built)
    leave(fatal(built.error().message));

  // Documents of launches that came meanwhile open after the command line's own, in the
  // same run; later ones go to the shell on the UI thread.
  Application* shell = program.shell.get();
  UiDispatcher* ui = program.ui.get();
  std::vector<std::string> arguments = launch.arguments;
  const auto early = inbox.open([shell, ui](ForwardedLaunch later) {
    ui->post([shell, later = std::move(later)] {
      shell->on_second_launch(later.arguments, later.working_directory);
    });
  });
  if (arguments.empty())
    arguments.emplace_back();  // the program path's place
  arguments.insert(arguments.end(), early.begin(), early.end());

  std::optional<std::string> working_directory;
  if (!launch.working_directory.empty())
    working_directory = launch.working_directory;
  auto result = shell->setup(arguments, working_directory);
  if (!result)
    leave(fatal(result.error().message));
  // Until the last window is destroyed (by the user, or by the end of the session).
  const int status = run_message_loop();
  leave(status);
}

}  // namespace vantor::windows_edition
