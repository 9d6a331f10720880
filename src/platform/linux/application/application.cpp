#include "platform/linux/application/application.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/app/startup.hpp"
#include "core/app_identity.hpp"
#include "core/update/signed_updater.hpp"
#include "page_scripts.hpp"
#include "platform/linux/application/activation_token.hpp"
#include "platform/linux/application/app_icon.hpp"
#include "platform/linux/application/ui_dispatcher.hpp"
#include "platform/linux/dialogs/file_dialogs.hpp"
#include "platform/linux/files/posix_file_system.hpp"
#include "platform/linux/files/xdg_folders.hpp"
#include "platform/linux/network/curl_fetcher.hpp"
#include "platform/linux/network/curl_http_client.hpp"
#include "platform/linux/network/loopback_server.hpp"
#include "platform/linux/signin/secret_store.hpp"
#include "platform/linux/system/icu_text_case.hpp"
#include "platform/linux/system/secure_random.hpp"
#include "platform/linux/system/url_launcher.hpp"
#include "platform/linux/updates/package_installer.hpp"
#include "platform/linux/webview/scheme_handler.hpp"
#include "platform/linux/webview/webview_host.hpp"

namespace vantor::linux_edition {
namespace {

// Start-up failures have no window to show them in: the text goes to stderr and the
// process ends at once, before any window appears.
[[noreturn]] void fatal(const std::string& cause) {
  std::fprintf(stderr, "%s: %s\n", std::string(kFatalStartText).c_str(), cause.c_str());
  std::fflush(stderr);
  _exit(1);
}

// Everything that lives from the first command line to the end of the process.
struct Program {
  GtkApplication* gtk_application = nullptr;
  std::unique_ptr<UiDispatcher> ui;
  XdgFolders folders;
  PosixFileSystem files;
  IcuTextCase text_case;
  KernelRandom random;
  SystemClock clock;
  CurlHttpClient http;
  MicrohttpdLoopback loopback;
  GioUrlLauncher launcher;
  SecretServiceStore credentials;
  CurlFetcher fetcher;
  std::unique_ptr<LinuxPackageInstaller> installer;
  std::unique_ptr<SignedUpdater> updater;
  // Set when an installed update is to start once this process has closed its windows.
  std::optional<std::filesystem::path> restart_into;
  SiteRoot site_root;
  std::unique_ptr<GtkWebViewHost> host;
  std::unique_ptr<GtkDialogs> dialogs;
  std::unique_ptr<Application> shell;
  bool started = false;
};

std::vector<std::string> arguments_of(GApplicationCommandLine* command_line) {
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> arguments;
  for (gint i = 0; i < argc; ++i) {
    // Names that are not valid text cannot name a supported document; keep them
    // readable rather than stop.
    gchar* valid = g_utf8_make_valid(argv[i], -1);
    arguments.emplace_back(valid);
    g_free(valid);
  }
  g_strfreev(argv);
  return arguments;
}

void start(Program& program, const std::vector<std::string>& arguments,
           const std::optional<std::string>& working_directory) {
  program.ui = std::make_unique<UiDispatcher>();
  program.host =
      std::make_unique<GtkWebViewHost>(program.gtk_application, *program.ui, program.folders);
  program.dialogs = std::make_unique<GtkDialogs>(*program.ui, *program.host);
  register_site_scheme(program.host->context(), program.site_root, *program.ui);

  Ports ports{*program.host,  *program.dialogs, program.folders,  program.files,
              program.random, program.clock,    program.text_case};
  PageScripts scripts{std::string(page_scripts::compat),
                      prepare_bridge_script(page_scripts::bridge),
                      std::string(page_scripts::import)};
  // A per-user installation updates itself; the restart closes the windows (their pages
  // have agreed) and starts the new `current` once the event loop has ended.
  Program* self = &program;
  program.installer = std::make_unique<LinuxPackageInstaller>(
      program.folders.resource_folder().value_or("."), [self](const std::filesystem::path& next) {
        self->ui->post([self, next] {
          self->restart_into = next;
          self->host->end_session();
        });
      });
  program.updater = std::make_unique<SignedUpdater>(
      program.fetcher, *program.installer,
      ReleaseTarget{std::string(kAppVersion), "linux", "x86_64", "tar.gz"});
  UpdateServices updates;
  updates.updater = program.updater.get();
  updates.environment = [](const char* name) -> std::optional<std::string> {
    const char* value = g_getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  };
  program.shell = std::make_unique<Application>(ports, std::move(scripts), program.site_root,
                                                std::move(updates));
  program.shell->use_sign_in_ports({program.http, program.loopback, program.launcher,
                                    program.credentials, program.random, program.clock});

  Application* shell = program.shell.get();
  program.host->set_events(HostEvents{
      .page_committed = [shell](const WindowLabel& label) { shell->on_page_committed(label); },
      .page_loaded = [shell](const WindowLabel& label) { shell->on_page_loaded(label); },
      .window_event =
          [shell](const WindowLabel& label, const WindowEvent& event) {
            return shell->on_window_event(label, event);
          },
      .command = [shell](
                     CommandCall call,
                     Responder respond) { shell->on_command(std::move(call), std::move(respond)); },
      .page_ended = [shell](const WindowLabel& label) { return shell->on_page_ended(label); },
  });

  // The "whatsnew" menu item, for whichever menu the desktop offers (or
  // `gapplication action kr.vantor.office whatsnew`).
  GSimpleAction* whats_new = g_simple_action_new("whatsnew", nullptr);
  g_signal_connect(whats_new, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
                     static_cast<Application*>(data)->on_whats_new_requested();
                   }),
                   shell);
  g_action_map_add_action(G_ACTION_MAP(program.gtk_application), G_ACTION(whats_new));
  g_object_unref(whats_new);

  // The application stays alive while the setup step builds the main window.
  g_application_hold(G_APPLICATION(program.gtk_application));
  auto result = shell->setup(arguments, working_directory);
  g_application_release(G_APPLICATION(program.gtk_application));
  if (!result)
    fatal(result.error().message);
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto& program = *static_cast<Program*>(data);
  auto arguments = arguments_of(command_line);
  // Relative document names count from the folder of the launch that named them.
  std::optional<std::string> working_directory;
  if (const gchar* cwd = g_application_command_line_get_cwd(command_line))
    working_directory = cwd;
  if (!program.started) {
    program.started = true;
    start(program, arguments, working_directory);
    return 0;
  }
  program.shell->on_second_launch(arguments, working_directory);
  return 0;
}

// How long an ending session may take before the process leaves regardless: closing
// the windows normally takes a fraction of this.
constexpr auto kEndingGrace = std::chrono::seconds(4);

// A logout or `kill` ends the program the way closing its windows does, so the web
// view's storage writes and the window geometry reach the disk instead of being cut off.
// It asks no page: the system is ending the session. Should anything still hold the
// process (a dialog of another library running its own loop), it leaves anyway.
gboolean on_terminate(gpointer data) {
  auto& program = *static_cast<Program*>(data);
  static std::once_flag watchdog;
  std::call_once(watchdog, [] {
    std::thread([] {
      std::this_thread::sleep_for(kEndingGrace);
      std::fflush(stdout);
      std::fflush(stderr);
      _exit(0);
    }).detach();
  });
  if (program.host != nullptr) {
    program.host->end_session();
  } else {
    g_application_quit(G_APPLICATION(program.gtk_application));
  }
  return G_SOURCE_CONTINUE;
}

bool session_bus_available() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  g_object_unref(bus);
  return true;
}

}  // namespace

int run(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv))
    fatal("cannot open the display");
  install_application_icon();

  static Program program;  // lives until the process ends; never destroyed early
  // One instance per user needs the session bus; without one, run on our own rather
  // than not at all.
  GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
  if (!session_bus_available())
    flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  const std::string app_id(kAppId);
  program.gtk_application = new_application(app_id.c_str(), flags);
  g_set_application_name(std::string(kProductName).c_str());
  g_signal_connect(program.gtk_application, "command-line", G_CALLBACK(on_command_line), &program);

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(program.gtk_application), nullptr, &error)) {
    std::string cause = error != nullptr ? error->message : "registration failed";
    g_clear_error(&error);
    fatal(cause);
  }
  g_unix_signal_add(SIGTERM, on_terminate, &program);
  g_unix_signal_add(SIGINT, on_terminate, &program);
  const int status = g_application_run(G_APPLICATION(program.gtk_application), argc, argv);
  // Leave without running the destructors of WebKit objects on the way out.
  std::fflush(stdout);
  std::fflush(stderr);
  if (program.restart_into) {
    // The new version takes this process's place; the session bus lets go of our name
    // as the exec closes its connection.
    const std::string next = program.restart_into->string();
    char* const next_argv[] = {const_cast<char*>(next.c_str()), nullptr};
    ::execv(next.c_str(), next_argv);
    std::fprintf(stderr, "the new version could not start: %s\n", next.c_str());
  }
  _exit(status);
}

}  // namespace vantor::linux_edition
