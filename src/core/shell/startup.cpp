#include "core/shell/startup.hpp"

#include <utility>

#include "core/auth/login_config.hpp"
#include "core/documents/document_paths.hpp"

namespace vantor {

Application::Application(Ports ports, PageScripts scripts, SiteRoot& site_root)
    : ports_(ports), scripts_(std::move(scripts)), site_root_(site_root) {}

Application::~Application() = default;

Result<void> Application::setup(const std::vector<std::string>& arguments) {
  // 1. The site every window shows; without it there is nothing to run.
  auto root = establish_site_root(site_root_, ports_.folders.resource_folder());
  if (!root)
    return std::unexpected(root.error());

  // 2. Hand-over from the previous edition: not in this edition yet.
  // 3. Sign-in configuration (extra/login.json).
  const auto resources = ports_.folders.resource_folder();
  sign_in_state_ =
      std::make_shared<SignInState>(resources ? load_login_config(*resources) : std::nullopt);
  // 4. Last-run version for the what's-new notice: not in this edition yet.

  // 5. The shell state and its services.
  shell_ = std::make_unique<Shell>();
  windows_ = std::make_unique<Windows>(*shell_, ports_, scripts_);
  messenger_ = std::make_unique<Messenger>(*shell_, ports_, *windows_);
  opener_ = std::make_unique<DocumentOpener>(*shell_, ports_, *windows_, *messenger_);
  commands_ = std::make_unique<Commands>(*shell_, ports_, *windows_, *messenger_, *opener_);
  if (auth_ports_)
    commands_->attach_sign_in(std::make_shared<SignInService>(sign_in_state_, *auth_ports_));

  // 6. The main window.
  auto main_window = windows_->create_window();
  if (!main_window)
    return std::unexpected(main_window.error());

  // 7. Documents named on the command line, then any a second launch sent meanwhile.
  auto paths = document_candidates(arguments, std::nullopt);
  auto early = startup_paths_.take();
  paths.insert(paths.end(), early.begin(), early.end());
  opener_->open_paths_later(std::move(paths));

  // 8. Update configuration and engine: not in this edition yet.
  return {};
}

void Application::on_second_launch(const std::vector<std::string>& arguments,
                                   const std::optional<std::string>& working_directory) {
  auto paths = document_candidates(arguments, working_directory);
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
