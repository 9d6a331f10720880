#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/ports/bytes.hpp"
#include "core/ports/web_view_host.hpp"

namespace vantor {

// One call from a page, as the transport delivers it.
struct CommandCall {
  std::string name;
  WindowLabel label;      // the calling web view's window
  std::string frame_url;  // the URL of the frame that called, as the web process saw it
  std::optional<nlohmann::json> arguments;     // a JSON argument object...
  SharedBytes raw_body;                        // ...or raw bytes
  std::map<std::string, std::string> headers;  // names lower-cased, values as sent
};

// A command's failure: the page's promise rejects with this short text.
struct CommandFailure {
  std::string text;
};

using CommandAnswer = std::variant<nlohmann::json, SharedBytes, CommandFailure>;

// Delivers the one answer of a call; callable from any thread.
using Responder = std::function<void(CommandAnswer)>;

// The transport's own refusals, answered before any command code runs.
inline constexpr const char* kRefusedNotAllowed = "not allowed";
inline constexpr const char* kRefusedUnknownCommand = "unknown command";
inline constexpr const char* kRefusedInvalidArgument = "invalid argument";

// The longest JSON argument text the transport reads. Document bytes travel as raw bodies,
// so no command needs more than a small part of this; a longer text is refused unread,
// before parsing it costs seconds and several times its size in memory.
inline constexpr std::size_t kArgumentTextLimit = std::size_t{16} << 20;

// A call's JSON argument text as a value; nothing when the text is longer than the limit
// (then it is not even looked at) or is not JSON. Parsing a text near the limit takes a
// while: callers on the UI thread hand it to a worker.
inline std::optional<nlohmann::json> parse_argument_text(std::string_view text) {
  if (text.size() > kArgumentTextLimit)
    return std::nullopt;
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded())
    return std::nullopt;
  return parsed;
}

}  // namespace vantor
