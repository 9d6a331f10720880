/*
 * Registers the page's update command and passes its action words to whatever engine has filled
 * the shell's send slot. Each call is answered with null, so results reach the page only as later
 * messages.
 */
#include "core/update/update_commands.hpp"

#include <mutex>
#include <string>

#include "core/bridge/messages.hpp"

namespace vantor {
namespace {

CommandAnswer update_action(Shell& shell, Ports ports, const CommandCall& call) {
  const std::string& action = arguments_of(call).at("action").get_ref<const std::string&>();
  // An unknown word returns before any shared state is touched.
  if (action != "download" && action != "later" && action != "restart" && action != "check")
    return nlohmann::json(nullptr);
  {
    std::lock_guard lock(shell.update_mutex);
    shell.update_window = call.label;
    // The page has answered the offer or the ready notice: a reload must not show it again.
    if (action == "later" || action == "restart")
      shell.last_update_message.reset();
  }
  // The lock stays held during the call: the engine's destructor clears the slot under the same
  // mutex, so the engine cannot go away while its function runs.
  std::lock_guard lock(shell.update_action_mutex);
  if (shell.send_update_action) {
    shell.send_update_action(action);
  } else if (action == "check") {
    ports.host.evaluate_script(call.label, std::string(kUpdateNotConfiguredScript));
  }
  return nlohmann::json(nullptr);
}

}  // namespace

void register_update_commands(Commands& commands, Shell& shell, Ports ports) {
  commands.add(
      {"shell_update_action",
       RunsOn::ui,
       Body::json,
       {{{"action", ArgumentKind::text}}},
       SenderRefusal::null_answer,
       Availability::built,
       [&shell, ports](const CommandCall& call) { return update_action(shell, ports, call); }});
}

}  // namespace vantor
