/*
 * Answers the page's `shell_auth` command by passing its op and optional provider to the attached
 * sign-in service, or to a fallback answer when there is none. The service can be attached before
 * or after registration, since auth looks it up on each call.
 */
#include "core/auth/auth_commands.hpp"

#include <optional>
#include <string>
#include <utility>

namespace vantor {

AuthCommands::AuthCommands(Ports ports) : ports_(ports) {}

void AuthCommands::register_into(Commands& commands) {
  commands.add(
      {"shell_auth",
       RunsOn::worker,
       Body::json,
       {{{"op", ArgumentKind::text}, {"provider", ArgumentKind::text, Presence::optional}}},
       SenderRefusal::null_answer,
       Availability::built,
       [this](const CommandCall& call) { return auth(call); }});
}

CommandAnswer AuthCommands::auth(const CommandCall& call) {
  const nlohmann::json& arguments = arguments_of(call);
  const std::string& op = arguments.at("op").get_ref<const std::string&>();
  std::optional<std::string> provider;
  if (const auto it = arguments.find("provider"); it != arguments.end() && it->is_string())
    provider = it->get<std::string>();
  // The pointer is copied under the lock and used after it is released: a "start" can wait for
  // minutes without blocking attach_sign_in, and the copy keeps the service alive if another
  // replaces it.
  std::shared_ptr<SignInService> sign_in;
  {
    std::lock_guard lock(sign_in_mutex_);
    sign_in = sign_in_;
  }
  nlohmann::json answer = sign_in ? sign_in->handle(op, provider) : answer_without_sign_in(op);
  if (op == "start") {
    // Back in front of the browser, whatever the answer.
    ports_.host.unminimize(call.label);
    ports_.host.focus(call.label);
  }
  return answer;
}

void AuthCommands::attach_sign_in(std::shared_ptr<SignInService> sign_in) {
  std::lock_guard lock(sign_in_mutex_);
  sign_in_ = std::move(sign_in);
}

}  // namespace vantor
