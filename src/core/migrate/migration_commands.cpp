/*
 * Connects three page commands to one hand-over object, passing on the calling window's label so
 * that the object can tell who is asking. The handlers hold a reference to it, not a copy.
 */
#include "core/migrate/migration_commands.hpp"

#include <string>

namespace vantor {

void register_migration_commands(Commands& commands, MigrationHandOver& hand_over) {
  using K = ArgumentKind;
  using S = SenderRefusal;
  constexpr auto kUi = RunsOn::ui;
  // A body is up to 300 MiB: read where the window goes on drawing meanwhile.
  constexpr auto kWorker = RunsOn::worker;
  constexpr auto kBuilt = Availability::built;

  // clang-format off
  commands.add({"shell_migration_manifest", kUi, Body::json,
                {},                       S::null_answer,    kBuilt,
                [&hand_over](const CommandCall& call) { return hand_over.manifest(call.label); }});
  commands.add({"shell_migration_blob",     kWorker, Body::json,
                {{{"name", K::text}}},    S::failure_origin, kBuilt,
                [&hand_over](const CommandCall& call) {
                  // at() and get_ref() throw on a missing or mistyped argument, so the name and
                  // kind declared above must match what is read here.
                  return hand_over.blob(
                      call.label, arguments_of(call).at("name").get_ref<const std::string&>());
                }});
  commands.add({"shell_migration_done",     kUi, Body::json,
                {{{"ok", K::flag}}},      S::null_answer,    kBuilt,
                [&hand_over](const CommandCall& call) -> CommandAnswer {
                  hand_over.done(call.label, arguments_of(call).at("ok").get<bool>());
                  // done() reports nothing back, so a caller that is not the owner gets the same
                  // null.
                  return nlohmann::json(nullptr);
                }});
  // clang-format on
}

}  // namespace vantor
