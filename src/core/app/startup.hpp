#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app/page_commands.hpp"
#include "core/app/page_recovery.hpp"
#include "core/app/system_events.hpp"
#include "core/auth/auth_ports.hpp"
#include "core/auth/sign_in_state.hpp"
#include "core/bridge/commands.hpp"
#include "core/bridge/messages.hpp"
#include "core/documents/opener.hpp"
#include "core/ports/ports.hpp"
#include "core/result.hpp"
#include "core/serve/site_server.hpp"
#include "core/shell/close_handshake.hpp"
#include "core/shell/shell.hpp"
#include "core/shell/windows.hpp"
#include "core/update/update_engine.hpp"

namespace vantor {

// What updating needs from the platform: the updater (none: this edition cannot update
// itself) and a way to read the environment.
struct UpdateServices {
  Updater* updater = nullptr;
  std::function<std::optional<std::string>(const char*)> environment = [](const char*) {
    return std::optional<std::string>();
  };
  AutoCheckTiming timing;
};

// The shell's state and services, assembled by the setup step.
//
// Threads: constructed on the main thread before the event loop; setup() and the event
// entry points on the UI thread. Until setup has created the shell state, events find
// nothing to act on and documents from a second launch wait in the start-up path list.
class Application {
 public:
  Application(Ports ports, PageScripts scripts, SiteRoot& site_root,
              UpdateServices update_services = {});
  ~Application();

  // The desktop services sign-in needs; without them sign-in stays unavailable. Call
  // before setup.
  void use_sign_in_ports(AuthPorts ports) { auth_ports_.emplace(ports); }

  // The one-time setup step. An error is fatal to start-up.
  // `arguments` is the whole command line, the program path first; relative document
  // paths among them are taken from `working_directory`, the folder they were given in.
  Result<void> setup(const std::vector<std::string>& arguments,
                     const std::optional<std::string>& working_directory = std::nullopt);

  // A later launch forwarded its arguments and working directory.
  void on_second_launch(const std::vector<std::string>& arguments,
                        const std::optional<std::string>& working_directory);

  // Null until the setup step has created them.
  Shell* shell() { return shell_.get(); }
  Windows* windows() { return windows_.get(); }
  Messenger* messenger() { return messenger_.get(); }
  DocumentOpener* opener() { return opener_.get(); }
  Commands* commands() { return page_commands_ ? &page_commands_->commands : nullptr; }
  CloseHandshake* close_handshake() { return close_handshake_.get(); }
  SystemEvents* system_events() { return system_events_.get(); }
  PageRecovery* page_recovery() { return page_recovery_.get(); }
  // The "whatsnew" menu action. UI thread.
  void on_whats_new_requested();

  // What the web view host reports (UI thread). Before setup there is nothing to act on:
  // windows close freely, ended pages are left alone and every call is refused.
  void on_page_committed(const WindowLabel& label);
  void on_page_loaded(const WindowLabel& label);
  CloseDecision on_window_event(const WindowLabel& label, const WindowEvent& event);
  PageEndAction on_page_ended(const WindowLabel& label);
  void on_command(CommandCall call, Responder respond);

 private:
  Ports ports_;
  PageScripts scripts_;
  SiteRoot& site_root_;
  StartupPathList startup_paths_;
  std::unique_ptr<Shell> shell_;
  std::unique_ptr<Windows> windows_;
  std::unique_ptr<Messenger> messenger_;
  std::unique_ptr<DocumentOpener> opener_;
  std::unique_ptr<CloseHandshake> close_handshake_;
  std::unique_ptr<PageCommands> page_commands_;
  std::unique_ptr<SystemEvents> system_events_;
  std::unique_ptr<PageRecovery> page_recovery_;
  UpdateServices update_services_;
  std::unique_ptr<UpdateEngine> update_engine_;
  std::optional<AuthPorts> auth_ports_;
  std::shared_ptr<SignInState> sign_in_state_;
};

// The bridge text as injected: its store placeholder answered with "no".
std::string prepare_bridge_script(std::string_view bridge_source);

}  // namespace vantor
