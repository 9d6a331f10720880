#include "core/app/startup.hpp"

#include <utility>

#include "core/auth/login_config.hpp"
#include "core/documents/document_paths.hpp"
#include "core/migrate/export_check.hpp"
#include "core/update/update_config.hpp"
#include "core/update/whats_new.hpp"

namespace vantor {

Application::Application(Ports ports, PageScripts scripts, SiteRoot& site_root,
                         UpdateServices update_services)
    : ports_(ports),
      scripts_(std::move(scripts)),
      site_root_(site_root),
      update_services_(std::move(update_services)) {}

Application::~Application() = default;

Result<void> Application::setup(const std::vector<std::string>& arguments,
                                const std::optional<std::string>& working_directory) {
  // 1. The site every window shows; without it there is nothing to run.
  auto root = establish_site_root(site_root_, ports_.folders.resource_folder());
  if (!root)
    return std::unexpected(root.error());

  // 2. Hand-over from the previous edition: the export to offer this start, if any.
  auto pending_migration = check_migration(ports_.folders, ports_.files);
  // 3. Sign-in configuration (extra/login.json).
  const auto resources = ports_.folders.resource_folder();
  sign_in_state_ =
      std::make_shared<SignInState>(resources ? load_login_config(*resources) : std::nullopt);
  // 4. The version that ran last, for the what's-new notice of the first page.
  std::optional<std::string> previous_version = record_last_run(ports_.folders);

  // 5. The shell state and its services.
  shell_ = std::make_unique<Shell>();
  shell_->pending_whats_new_version = std::move(previous_version);
  shell_->migration.pending = std::move(pending_migration);
  windows_ = std::make_unique<Windows>(*shell_, ports_, scripts_);
  messenger_ = std::make_unique<Messenger>(*shell_, ports_, *windows_);
  opener_ = std::make_unique<DocumentOpener>(*shell_, ports_, *windows_, *messenger_);
  close_handshake_ = std::make_unique<CloseHandshake>(*shell_, ports_, *windows_);
  page_commands_ = std::make_unique<PageCommands>(*shell_, ports_, *windows_, *messenger_, *opener_,
                                                  *close_handshake_);
  system_events_ =
      std::make_unique<SystemEvents>(*shell_, *windows_, *messenger_, *opener_, *close_handshake_);
  page_recovery_ =
      std::make_unique<PageRecovery>(*shell_, ports_, *windows_, *messenger_, *opener_);
  if (auth_ports_)
    page_commands_->auth_commands.attach_sign_in(
        std::make_shared<SignInService>(sign_in_state_, *auth_ports_));

  // 6. The main window.
  auto main_window = windows_->create_window();
  if (!main_window)
    return std::unexpected(main_window.error());

  // 7. Documents named on the command line, then any a second launch sent meanwhile.
  // Relative names count from the folder the user started the program in, as they do
  // for a second launch; the opener itself only takes absolute paths.
  auto paths = candidates(arguments, working_directory);
  auto early = startup_paths_.take();
  paths.insert(paths.end(), early.begin(), early.end());
  opener_->open_paths_later(std::move(paths));

  // 8. Updates, when this installation names a release service and nobody said no.
  if (auto settings = load_update_config(ports_.folders);
      settings && update_services_.updater != nullptr &&
      !updates_switched_off(arguments, update_services_.environment)) {
    update_engine_ = std::make_unique<UpdateEngine>(*shell_, ports_, *windows_, *messenger_,
                                                    *close_handshake_, *update_services_.updater,
                                                    std::move(*settings), update_services_.timing);
    update_engine_->start();
  }
  return {};
}

void Application::on_second_launch(const std::vector<std::string>& arguments,
                                   const std::optional<std::string>& working_directory) {
  auto paths = candidates(arguments, working_directory);
  if (!paths.empty()) {
    if (opener_) {
      opener_->open_paths_later(std::move(paths));
    } else {
      startup_paths_.append(paths);
    }
    return;
  }
  if (!windows_)
    return;
  if (auto active = windows_->active_window())
    windows_->bring_to_front(*active);
}

void Application::on_page_committed(const WindowLabel& label) {
  if (messenger_)
    messenger_->on_page_committed(label);
}

void Application::on_page_loaded(const WindowLabel& label) {
  if (messenger_)
    messenger_->on_page_loaded(label);
}

CloseDecision Application::on_window_event(const WindowLabel& label, const WindowEvent& event) {
  return system_events_ ? system_events_->on_window_event(label, event) : CloseDecision::proceed;
}

PageEndAction Application::on_page_ended(const WindowLabel& label) {
  return page_recovery_ ? page_recovery_->on_page_ended(label) : PageEndAction::ignore;
}

void Application::on_command(CommandCall call, Responder respond) {
  if (Commands* handler = commands()) {
    handler->dispatch(std::move(call), std::move(respond));
    return;
  }
  respond(CommandFailure{kRefusedNotAllowed});
}

void Application::on_whats_new_requested() {
  if (windows_ && messenger_)
    show_all_whats_new(*windows_, *messenger_);
}

std::string prepare_bridge_script(std::string_view bridge_source) {
  static constexpr std::string_view kPlaceholder = "__VO_STORE_MANAGED__";
  std::string text(bridge_source);
  for (auto at = text.find(kPlaceholder); at != std::string::npos;
       at = text.find(kPlaceholder, at + 2)) {
    text.replace(at, kPlaceholder.size(), "no");
  }
  return text;
}

}  // namespace vantor
