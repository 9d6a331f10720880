/*
 * Adds five page commands to the command table and passes each call on to the windows, the close
 * handshake or the language file. Each entry's lambda captures this object and calls one private
 * method. The bridge has checked the arguments by then, so the methods read required ones with
 * at() and no further test. The version command answers with text; the others answer null,
 * whatever came of the call.
 */
#include "core/bridge/shell_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/shell/language.hpp"

namespace vantor {

ShellCommands::ShellCommands(Ports ports, Windows& windows, CloseHandshake& close_handshake)
    : ports_(ports), windows_(windows), close_handshake_(close_handshake) {}

// Running this twice on one table throws std::logic_error at the first add, because the name is
// taken. Argument slots left out have an empty name, which ends the bridge's check, so {} accepts
// any argument object.
void ShellCommands::register_into(Commands& commands) {
  using K = ArgumentKind;
  using S = SenderRefusal;
  constexpr auto kOptional = Presence::optional;
  constexpr auto kUi = RunsOn::ui;
  constexpr auto kBuilt = Availability::built;

  // clang-format off
  commands.add({"shell_doc_state",    kUi, Body::json,
                {{{"hasDoc", K::flag}, {"name", K::text}, {"token", K::text, kOptional}}},
                S::null_answer,    kBuilt,
                [this](const CommandCall& c) { return doc_state(c); }});
  commands.add({"shell_app_version",  kUi, Body::json,
                {},                                       S::failure_origin, kBuilt,
                [this](const CommandCall& c) { return app_version(c); }});
  commands.add({"shell_set_language", kUi, Body::json,
                {{{"lang", K::text}}},                    S::null_answer,    kBuilt,
                [this](const CommandCall& c) { return set_language(c); }});
  commands.add({"shell_close_ack",    kUi, Body::json,
                {{{"id", K::text}}},                      S::null_answer,    kBuilt,
                [this](const CommandCall& c) { return close_ack(c); }});
  commands.add({"shell_close_answer", kUi, Body::json,
                {{{"id", K::text}, {"ok", K::flag}}},     S::null_answer,    kBuilt,
                [this](const CommandCall& c) { return close_answer(c); }});
  // clang-format on
}

CommandAnswer ShellCommands::doc_state(const CommandCall& call) {
  const nlohmann::json& arguments = arguments_of(call);
  std::optional<std::string> token;
  // An optional token may be absent or null; both pass the bridge's check and both reach the
  // windows as nullopt.
  if (const auto it = arguments.find("token"); it != arguments.end() && it->is_string()) {
    token = it->get<std::string>();
  }
  windows_.doc_state(call.label, arguments.at("hasDoc").get<bool>(),
                     arguments.at("name").get_ref<const std::string&>(), std::move(token));
  return nlohmann::json(nullptr);
}

CommandAnswer ShellCommands::app_version(const CommandCall&) {
  return nlohmann::json(std::string(program_version()));
}

CommandAnswer ShellCommands::set_language(const CommandCall& call) {
  // Another code, no folder or a failed write all end the same way: the page ignores
  // the answer.
  write_language_file(ports_.folders, arguments_of(call).at("lang").get_ref<const std::string&>());
  return nlohmann::json(nullptr);
}

CommandAnswer ShellCommands::close_ack(const CommandCall& call) {
  // The window is named by the call's own label, not by anything in the page's arguments.
  close_handshake_.acknowledge(call.label,
                               arguments_of(call).at("id").get_ref<const std::string&>());
  return nlohmann::json(nullptr);
}

CommandAnswer ShellCommands::close_answer(const CommandCall& call) {
  const nlohmann::json& arguments = arguments_of(call);
  close_handshake_.answer(call.label, arguments.at("id").get_ref<const std::string&>(),
                          arguments.at("ok").get<bool>());
  return nlohmann::json(nullptr);
}

}  // namespace vantor
