/*
 * Registers the command that logs a page's failed document open; one decoder serves both as
 * argument check and as reader, so a malformed record is refused before the body runs.
 */
#include "core/diagnostics/diagnostics_commands.hpp"

#include "core/diagnostics/open_failure_log.hpp"

namespace vantor {
namespace {

bool is_open_failure_record(const nlohmann::json& value) {
  return decode_open_failure(value).has_value();
}

CommandAnswer log_open_failure_command(Ports ports, const CommandCall& call) {
  // Decoded again here because the argument check answers yes or no and keeps no record.
  if (const auto record = decode_open_failure(arguments_of(call).at("record"))) {
    log_open_failure(ports.folders, ports.clock, *record);
  }
  return nlohmann::json(nullptr);
}

}  // namespace

void register_diagnostics_commands(Commands& commands, Ports ports) {
  commands.add(
      {"shell_log_open_failure",
       RunsOn::ui,
       Body::json,
       {{{"record", ArgumentKind::record, Presence::required, &is_open_failure_record}}},
       SenderRefusal::null_answer,
       Availability::built,
       [ports](const CommandCall& call) { return log_open_failure_command(ports, call); }});
}

}  // namespace vantor
