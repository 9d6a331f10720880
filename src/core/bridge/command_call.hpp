#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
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

}  // namespace vantor
