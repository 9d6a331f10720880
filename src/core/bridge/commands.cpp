#include "core/bridge/commands.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "core/shell/url_origin.hpp"
#include "core/text/utf8.hpp"
#include "core/url/percent_encoding.hpp"

namespace vantor {

namespace {

bool is_whole_number(const nlohmann::json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

bool has_kind(const nlohmann::json& value, const ArgumentRule& rule) {
  switch (rule.kind) {
    case ArgumentKind::whole_number:
      return is_whole_number(value);
    case ArgumentKind::text:
      return value.is_string();
    case ArgumentKind::flag:
      return value.is_boolean();
    case ArgumentKind::record:
      return rule.accepts_record != nullptr && rule.accepts_record(value);
  }
  return false;
}

const nlohmann::json& empty_object() {
  static const nlohmann::json object = nlohmann::json::object();
  return object;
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
    if (!has_kind(*it, argument))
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

const nlohmann::json& arguments_of(const CommandCall& call) {
  return call.arguments && call.arguments->is_object() ? *call.arguments : empty_object();
}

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

Commands::Commands(Ports ports) : ports_(ports) {}

void Commands::add(CommandEntry entry) {
  const std::string name(entry.name);
  if (!entries_.try_emplace(name, std::move(entry)).second)
    throw std::logic_error("page command added twice: " + name);
}

// A command the page may call now; exact name, so a different letter case is unknown.
const CommandEntry* Commands::find_command(std::string_view name) const {
  const auto it = entries_.find(name);
  if (it == entries_.end() || it->second.availability != Availability::built)
    return nullptr;
  return &it->second;
}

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
      return entry->run(with_body);
    }
  }
  return entry->run(call);
}

bool Commands::sender_ok(const CommandCall& call) {
  // Asked afresh on every call: the page may have navigated since the last one. From a
  // worker the host fetches the URL on the UI thread and waits for it.
  const std::optional<std::string> url = ports_.host.current_url(call.label);
  return url && has_app_origin(*url);
}

}  // namespace vantor
