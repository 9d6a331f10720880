#include "core/bridge/commands.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "core/app_identity.hpp"
#include "core/auth/shell_auth.hpp"
#include "core/diagnostics/open_failure_log.hpp"
#include "core/shell/language.hpp"
#include "core/shell/url_origin.hpp"
#include "core/text/utf8.hpp"
#include "core/url/percent_encoding.hpp"

namespace vantor {

namespace {

enum class CommandId {
  open_bytes,
  log_open_failure,
  pick_file,
  pick_files,
  doc_state,
  app_version,
  set_language,
  save_file,
  save_as,
  print,
  update_action,
  auth,
  close_ack,
  close_answer,
  migration_manifest,
  migration_blob,
  migration_done,
};

// Dialogs, saving, printing and sign-in may take minutes, so those commands leave the
// UI thread; the rest only touch shell state and answer at once.
enum class RunsOn { ui, worker };
// Document bytes travel as a raw body, never inside JSON.
enum class Body { json, raw };
enum class ArgumentKind { whole_number, text, flag, open_failure };

enum class Presence { required, optional };

struct ArgumentRule {
  std::string_view name;  // empty marks an unused slot
  ArgumentKind kind = ArgumentKind::text;
  Presence presence = Presence::required;  // optional: absent or null is fine
};

// How a command answers a page that is not of the app origin: the answer shape the page
// already expects from that command, so the bridge never sees a surprise.
enum class SenderRefusal { failure_origin, reason_sender, reason_origin, null_answer };

// Commands whose owners have not landed are refused exactly like unknown names, so a
// page cannot tell them apart from commands that never existed.
enum class Availability { built, not_yet };

struct CommandEntry {
  std::string_view name;
  CommandId id;
  RunsOn runs_on;
  Body body;
  std::array<ArgumentRule, 3> arguments;
  SenderRefusal refusal;
  Availability availability;
};

using K = ArgumentKind;
using S = SenderRefusal;
constexpr auto kOptional = Presence::optional;
constexpr auto kUi = RunsOn::ui;
constexpr auto kWorker = RunsOn::worker;
constexpr auto kBuilt = Availability::built;
[[maybe_unused]] constexpr auto kNotYet = Availability::not_yet;  // none waits just now

// clang-format off
constexpr std::array<CommandEntry, 17> kCommands = {{
    {"shell_open_bytes",         CommandId::open_bytes,         kUi,     Body::json,
     {{{"id", K::whole_number}}},                                          S::failure_origin, kBuilt},
    {"shell_log_open_failure",   CommandId::log_open_failure,   kUi,     Body::json,
     {{{"record", K::open_failure}}},                                      S::null_answer,    kBuilt},
    {"shell_pick_file",          CommandId::pick_file,          kWorker, Body::json,
     {},                                                                   S::reason_sender,  kBuilt},
    {"shell_pick_files",         CommandId::pick_files,         kWorker, Body::json,
     {},                                                                   S::reason_sender,  kBuilt},
    {"shell_doc_state",          CommandId::doc_state,          kUi,     Body::json,
     {{{"hasDoc", K::flag}, {"name", K::text}, {"token", K::text, kOptional}}},
                                                                           S::null_answer,    kBuilt},
    {"shell_app_version",        CommandId::app_version,        kUi,     Body::json,
     {},                                                                   S::failure_origin, kBuilt},
    {"shell_set_language",       CommandId::set_language,       kUi,     Body::json,
     {{{"lang", K::text}}},                                                S::null_answer,    kBuilt},
    {"shell_save_file",          CommandId::save_file,          kWorker, Body::raw,
     {},                                                                   S::reason_sender,  kBuilt},
    {"shell_save_as",            CommandId::save_as,            kWorker, Body::raw,
     {},                                                                   S::reason_sender,  kBuilt},
    {"shell_print",              CommandId::print,              kWorker, Body::json,
     {},                                                                   S::reason_origin,  kBuilt},
    {"shell_update_action",      CommandId::update_action,      kUi,     Body::json,
     {{{"action", K::text}}},                                              S::null_answer,    kBuilt},
    {"shell_auth",               CommandId::auth,               kWorker, Body::json,
     {{{"op", K::text}, {"provider", K::text, kOptional}}},                S::null_answer,    kBuilt},
    {"shell_close_ack",          CommandId::close_ack,          kUi,     Body::json,
     {{{"id", K::text}}},                                                  S::null_answer,    kBuilt},
    {"shell_close_answer",       CommandId::close_answer,       kUi,     Body::json,
     {{{"id", K::text}, {"ok", K::flag}}},                                 S::null_answer,    kBuilt},
    {"shell_migration_manifest", CommandId::migration_manifest, kUi,     Body::json,
     {},                                                                   S::null_answer,    kBuilt},
    {"shell_migration_blob",     CommandId::migration_blob,     kUi,     Body::json,
     {{{"name", K::text}}},                                                S::failure_origin, kBuilt},
    {"shell_migration_done",     CommandId::migration_done,     kUi,     Body::json,
     {{{"ok", K::flag}}},                                                  S::null_answer,    kBuilt},
}};
// clang-format on

// A command the page may call now; exact name, so a different letter case is unknown.
const CommandEntry* find_command(std::string_view name) {
  const auto it = std::ranges::find(kCommands, name, &CommandEntry::name);
  if (it == kCommands.end() || it->availability != kBuilt)
    return nullptr;
  return &*it;
}

bool is_whole_number(const nlohmann::json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

bool has_kind(const nlohmann::json& value, ArgumentKind kind) {
  switch (kind) {
    case ArgumentKind::whole_number:
      return is_whole_number(value);
    case ArgumentKind::text:
      return value.is_string();
    case ArgumentKind::flag:
      return value.is_boolean();
    case ArgumentKind::open_failure:
      return decode_open_failure(value).has_value();
  }
  return false;
}

const nlohmann::json& empty_object() {
  static const nlohmann::json object = nlohmann::json::object();
  return object;
}

// The argument object of a JSON command; checked to be an object before any body runs.
const nlohmann::json& arguments_of(const CommandCall& call) {
  return call.arguments && call.arguments->is_object() ? *call.arguments : empty_object();
}

// Every required argument present with its type, every optional one absent, null or
// typed; the command's own code runs only after this passes. Lookups never throw.
bool arguments_decode(const CommandEntry& entry, const CommandCall& call) {
  if (entry.body == Body::raw)
    return true;  // raw bodies carry their own check
  if (call.arguments ? !call.arguments->is_object() : call.raw_body != nullptr)
    return false;
  const nlohmann::json& arguments = arguments_of(call);
  for (const auto& argument : entry.arguments) {
    if (argument.name.empty())
      break;
    const auto it = arguments.find(argument.name);
    if (it == arguments.end() || it->is_null()) {
      if (argument.presence == Presence::required)
        return false;
      continue;
    }
    if (!has_kind(*it, argument.kind))
      return false;
  }
  return true;
}

nlohmann::json reason_object(std::string_view reason) {
  return {{"ok", false}, {"reason", reason}};
}

CommandAnswer sender_refusal(SenderRefusal refusal) {
  switch (refusal) {
    case SenderRefusal::failure_origin:
      return CommandFailure{"origin"};
    case SenderRefusal::reason_sender:
      return reason_object("sender");
    case SenderRefusal::reason_origin:
      return reason_object("origin");
    case SenderRefusal::null_answer:
      break;
  }
  return nlohmann::json(nullptr);
}

// What the page gets when a command broke down instead of answering (out of memory, no
// thread to run on): a failure, so its promise settles rather than hanging.
constexpr const char* kCommandBrokeDown = "internal error";

}  // namespace

bool label_has_permission(std::string_view label) {
  return label == "main" || label.starts_with('w');
}

std::string decode_header(const std::map<std::string, std::string>& headers,
                          std::string_view name) {
  const auto it = headers.find(std::string(name));
  if (it == headers.end())
    return {};
  const std::string& value = it->second;
  const bool plain = std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
  if (!plain)
    return {};

  // A '%' not followed by two hex digits stays as it is, as browsers decode.
  const std::string decoded = url_detail::percent_decode(value);
  return repair_utf8(decoded);
}

Commands::Commands(Shell& shell, Ports ports, Windows& windows, Messenger& messenger,
                   DocumentOpener& opener, CloseHandshake& close_handshake)
    : shell_(shell),
      ports_(ports),
      windows_(windows),
      messenger_(messenger),
      opener_(opener),
      close_handshake_(close_handshake) {}

void Commands::dispatch(CommandCall call, Responder respond) {
  if (!label_has_permission(call.label) || !has_app_origin(call.frame_url)) {
    respond(CommandFailure{kRefusedNotAllowed});
    return;
  }
  const CommandEntry* entry = find_command(call.name);
  if (entry == nullptr) {
    respond(CommandFailure{kRefusedUnknownCommand});
    return;
  }
  if (!arguments_decode(*entry, call)) {
    respond(CommandFailure{kRefusedInvalidArgument});
    return;
  }

  const auto run_to_answer = [this](const CommandCall& request) -> CommandAnswer {
    try {
      return run(request);
    } catch (const std::exception&) {
      return CommandFailure{kCommandBrokeDown};
    }
  };
  if (entry->runs_on == RunsOn::ui) {
    respond(run_to_answer(call));
    return;
  }
  // A thread per call: a dialog may stay open for minutes, and several calls may be in
  // flight from one page or many.
  try {
    std::thread([run_to_answer, call = std::move(call), respond]() {
      respond(run_to_answer(call));
    }).detach();
  } catch (const std::system_error&) {
    respond(CommandFailure{kCommandBrokeDown});
  }
}

CommandAnswer Commands::run(const CommandCall& call) {
  const CommandEntry* entry = find_command(call.name);
  if (entry == nullptr)
    return CommandFailure{kRefusedUnknownCommand};
  if (!arguments_decode(*entry, call))
    return CommandFailure{kRefusedInvalidArgument};
  if (!sender_ok(call))
    return sender_refusal(entry->refusal);

  if (entry->body == Body::raw) {
    if (call.arguments)
      return reason_object("bridge");
    if (call.raw_body == nullptr) {
      // An empty body may arrive as no body at all; the save code sees it as empty.
      CommandCall with_body = call;
      with_body.raw_body = make_bytes(std::string_view());
      return entry->id == CommandId::save_file ? save_file(with_body) : save_as(with_body);
    }
  }

  switch (entry->id) {
    case CommandId::open_bytes:
      return open_bytes(call);
    case CommandId::log_open_failure:
      return log_open_failure(call);
    case CommandId::pick_file:
      return pick_file(call);
    case CommandId::pick_files:
      return pick_files(call);
    case CommandId::doc_state:
      return doc_state(call);
    case CommandId::app_version:
      return app_version(call);
    case CommandId::set_language:
      return set_language(call);
    case CommandId::save_file:
      return save_file(call);
    case CommandId::save_as:
      return save_as(call);
    case CommandId::print:
      return print(call);
    case CommandId::auth:
      return auth(call);
    case CommandId::close_ack:
      return close_ack(call);
    case CommandId::close_answer:
      return close_answer(call);
    case CommandId::migration_manifest:
      return migration_.manifest(call.label);
    case CommandId::migration_blob:
      return migration_.blob(call.label,
                             arguments_of(call).at("name").get_ref<const std::string&>());
    case CommandId::migration_done:
      migration_.done(call.label, arguments_of(call).at("ok").get<bool>());
      return nlohmann::json(nullptr);
    case CommandId::update_action:
      return update_action(call);
  }
  return CommandFailure{kRefusedUnknownCommand};
}

bool Commands::sender_ok(const CommandCall& call) {
  // Asked afresh on every call: the page may have navigated since the last one. From a
  // worker the host fetches the URL on the UI thread and waits for it.
  const std::optional<std::string> url = ports_.host.current_url(call.label);
  return url && has_app_origin(*url);
}

CommandAnswer Commands::doc_state(const CommandCall& call) {
  const nlohmann::json& arguments = arguments_of(call);
  std::optional<std::string> token;
  if (const auto it = arguments.find("token"); it != arguments.end() && it->is_string()) {
    token = it->get<std::string>();
  }
  windows_.doc_state(call.label, arguments.at("hasDoc").get<bool>(),
                     arguments.at("name").get_ref<const std::string&>(), std::move(token));
  return nlohmann::json(nullptr);
}

CommandAnswer Commands::app_version(const CommandCall&) {
  return nlohmann::json(std::string(program_version()));
}

CommandAnswer Commands::set_language(const CommandCall& call) {
  // Another code, no folder or a failed write all end the same way: the page ignores
  // the answer.
  write_language_file(ports_.folders, arguments_of(call).at("lang").get_ref<const std::string&>());
  return nlohmann::json(nullptr);
}

CommandAnswer Commands::update_action(const CommandCall& call) {
  const std::string& action = arguments_of(call).at("action").get_ref<const std::string&>();
  if (action != "download" && action != "later" && action != "restart" && action != "check")
    return nlohmann::json(nullptr);
  {
    std::lock_guard lock(shell_.update_mutex);
    shell_.update_window = call.label;
    // The page has answered the offer or the ready notice: a reload must not show it again.
    if (action == "later" || action == "restart")
      shell_.last_update_message.reset();
  }
  std::lock_guard lock(shell_.update_action_mutex);
  if (shell_.send_update_action) {
    shell_.send_update_action(action);
  } else if (action == "check") {
    ports_.host.evaluate_script(call.label, std::string(kUpdateNotConfiguredScript));
  }
  return nlohmann::json(nullptr);
}

CommandAnswer Commands::close_ack(const CommandCall& call) {
  close_handshake_.acknowledge(call.label,
                               arguments_of(call).at("id").get_ref<const std::string&>());
  return nlohmann::json(nullptr);
}

CommandAnswer Commands::close_answer(const CommandCall& call) {
  const nlohmann::json& arguments = arguments_of(call);
  close_handshake_.answer(call.label, arguments.at("id").get_ref<const std::string&>(),
                          arguments.at("ok").get<bool>());
  return nlohmann::json(nullptr);
}

CommandAnswer Commands::log_open_failure(const CommandCall& call) {
  if (const auto record = decode_open_failure(arguments_of(call).at("record"))) {
    vantor::log_open_failure(ports_.folders, ports_.clock, *record);
  }
  return nlohmann::json(nullptr);
}

CommandAnswer Commands::auth(const CommandCall& call) {
  const nlohmann::json& arguments = arguments_of(call);
  const std::string& op = arguments.at("op").get_ref<const std::string&>();
  std::optional<std::string> provider;
  if (const auto it = arguments.find("provider"); it != arguments.end() && it->is_string())
    provider = it->get<std::string>();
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

void Commands::attach_sign_in(std::shared_ptr<SignInService> sign_in) {
  std::lock_guard lock(sign_in_mutex_);
  sign_in_ = std::move(sign_in);
}

}  // namespace vantor
