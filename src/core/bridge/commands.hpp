#pragma once

#include <array>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/bridge/command_call.hpp"
#include "core/ports/ports.hpp"

namespace vantor {

// True for labels "main" and "w..." (every document window).
bool label_has_permission(std::string_view label);
// True when the URL's origin is the app origin (scheme, host, no port).
bool has_app_origin(std::string_view url);
// A request header's value: empty unless it holds only tab and visible ASCII; then
// percent-decoded, invalid UTF-8 replaced by U+FFFD.
std::string decode_header(const std::map<std::string, std::string>& headers, std::string_view name);

// Dialogs, saving, printing and sign-in may take minutes, so those commands leave the
// UI thread; the rest only touch shell state and answer at once.
enum class RunsOn { ui, worker };
// Document bytes travel as a raw body, never inside JSON.
enum class Body { json, raw };
// A record is a structured value that only the command's owner can read; its rule names
// the owner's check.
enum class ArgumentKind { whole_number, text, flag, record };

enum class Presence { required, optional };

struct ArgumentRule {
  std::string_view name;  // empty marks an unused slot
  ArgumentKind kind = ArgumentKind::text;
  Presence presence = Presence::required;  // optional: absent or null is fine
  // For ArgumentKind::record: the owner's check that it can read the value.
  bool (*accepts_record)(const nlohmann::json&) = nullptr;
};

// How a command answers a page that is not of the app origin: the answer shape the page
// already expects from that command, so the bridge never sees a surprise.
enum class SenderRefusal { failure_origin, reason_sender, reason_origin, null_answer };

// Commands whose owners have not landed are refused exactly like unknown names, so a
// page cannot tell them apart from commands that never existed.
enum class Availability { built, not_yet };

// The command's own behaviour, called on its thread once the call has passed every
// check of the bridge.
using CommandBody = std::function<CommandAnswer(const CommandCall&)>;

// One page command as its owner declares it.
struct CommandEntry {
  std::string_view name;
  RunsOn runs_on;
  Body body;
  std::array<ArgumentRule, 3> arguments;
  SenderRefusal refusal;
  Availability availability;
  CommandBody run;
};

// The argument object of a JSON command; checked to be an object before any body runs.
const nlohmann::json& arguments_of(const CommandCall& call);

// The page's commands: permission rule, argument decoding, threads, sender check, then
// the command's behaviour, which each subsystem adds for its own commands.
//
// Threads: add during setup, before the first dispatch; lookups then read the table
// without a lock. Dispatch on the UI thread (where the transport delivers calls).
// Synchronous commands answer before dispatch returns; asynchronous ones run on a worker
// thread and answer from there.
class Commands {
 public:
  explicit Commands(Ports ports);

  // A name added twice is a wiring mistake: throws std::logic_error.
  void add(CommandEntry entry);

  void dispatch(CommandCall call, Responder respond);

  // Exposed for tests: each command body after decoding, on its own thread.
  CommandAnswer run(const CommandCall& call);

 private:
  const CommandEntry* find_command(std::string_view name) const;
  bool sender_ok(const CommandCall& call);

  Ports ports_;
  std::map<std::string, CommandEntry, std::less<>> entries_;
};

}  // namespace vantor
