// The page's commands as the transport delivers them, on the core wired to fake ports.
// Input lines: the command name, the window label, the frame URL, then "name: value"
// header lines up to an empty line; after it "J" and the JSON argument text, or "R" and
// a raw body, or nothing.
//
// Oracle: every call gets exactly one answer of a documented shape: a refusal of the
// transport where the call breaks its rules, otherwise JSON, bytes or a short failure
// text, and never the breakdown answer that an escaping exception produces. Each header
// decodes to valid UTF-8, to nothing when it holds more than tab and visible ASCII, and
// to itself when it holds no escape.

#include <chrono>
#include <future>
#include <set>
#include <string>

#include "core/app_identity.hpp"
#include "core/bridge/commands.hpp"
#include "core_world.hpp"
#include "fuzz_check.hpp"

using namespace vantor;
using vantor::fuzz::check;
using vantor::fuzz::take_line;

namespace {

void check_decoded_header(const std::string& raw, const std::string& decoded) {
  check(vantor::fuzz::is_valid_utf8(decoded), "a header decoded to invalid UTF-8", raw);
  const bool plain = std::ranges::all_of(raw, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
  if (!plain)
    check(decoded.empty(), "a header with control or non-ASCII bytes decoded", raw);
  else if (raw.find('%') == std::string::npos)
    check(decoded == raw, "a header without escapes changed", raw);
}

bool app_origin_call(const CommandCall& call) {
  return label_has_permission(call.label) && has_app_origin(call.frame_url);
}

void check_answer(const CommandCall& call, const CommandAnswer& answer) {
  if (const auto* failure = std::get_if<CommandFailure>(&answer)) {
    check(failure->text != "internal error", "a command broke down", call.name);
    check(!failure->text.empty() && failure->text.size() < 200 &&
              vantor::fuzz::is_valid_utf8(failure->text),
          "a failure text of no documented shape", failure->text);
    if (!app_origin_call(call))
      check(failure->text == kRefusedNotAllowed, "a refusal other than not allowed", call.name);
    return;
  }
  check(app_origin_call(call), "answered a call from outside the app", call.name);
  if (const auto* json = std::get_if<nlohmann::json>(&answer)) {
    if (json->is_object() && json->contains("ok") && json->at("ok") == false)
      check(json->contains("reason") && json->at("reason").is_string(), "ok:false without reason");
    return;
  }
  check(std::get<SharedBytes>(answer) != nullptr, "an answer of no bytes at all");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = vantor::fuzz::as_text(data, size);
  CommandCall call;
  call.name = std::string(take_line(text));
  call.label = std::string(take_line(text));
  call.frame_url = std::string(take_line(text));
  while (!text.empty()) {
    const std::string_view line = take_line(text);
    if (line.empty())
      break;
    const std::size_t colon = line.find(':');
    const std::string_view value =
        colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    call.headers[std::string(line.substr(0, colon))] = std::string(value);
  }
  if (text.starts_with('J')) {
    call.arguments = parse_argument_text(text.substr(1));
  } else if (text.starts_with('R')) {
    call.raw_body = make_bytes(text.substr(1));
  }

  for (const auto& [name, raw] : call.headers)
    check_decoded_header(raw, decode_header(call.headers, name));

  // One world for the whole run, as one shell serves a page's calls one after another;
  // a fresh one per input would spend most of the time on temporary folders.
  static vantor::testing::CoreWorld& world = [] -> vantor::testing::CoreWorld& {
    static vantor::testing::CoreWorld made;
    (void)made.open_window();  // "main", as at start-up
    return made;
  }();
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  auto answered = std::make_shared<std::atomic<int>>(0);
  auto future = promise->get_future();
  world.commands.dispatch(call, [promise, answered](CommandAnswer answer) {
    if (answered->fetch_add(1) == 0)
      promise->set_value(std::move(answer));
  });
  // Dialog commands answer from a thread of their own; the fake dialogs cancel at once.
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
    vantor::fuzz::fail("a call never answered", call.name);
  check_answer(call, future.get());
  check(answered->load() == 1, "more than one answer", call.name);
  return 0;
}
