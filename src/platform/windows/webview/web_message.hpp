#pragma once

// The web messages between the page's invoke function and the shell.
//
// Page -> shell, one object per call, in this member order (the page writes it so):
//   {"vantor":1, "id":<integer >= 1>, "name":"shell_...", "args":<JSON or null>,
//    "headers":{<lower-case name>: <text>}, "body":<byte count>}   ("body" only with a raw body)
// Shell -> page, one of:
//   {"vantor":1,"id":n,"json":<answer>}              the call's answer
//   {"vantor":1,"id":n,"error":"<text>"}             the call failed with this text
//   {"vantor":1,"id":n,"upload":"<ticket>"}          POST the raw body to /.vantor/upload/<ticket>
//   {"vantor":1,"id":n,"bytes":"<ticket>","size":N}  GET the answer's bytes at
//   /.vantor/bytes/<ticket>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/bridge/command_call.hpp"

namespace vantor::windows_edition::web_message {

// Command names are short words and the headers a few short values: anything far longer is
// refused unread, so a page cannot make the shell copy megabytes for nothing.
inline constexpr std::size_t kCommandNameLimit = 64;
inline constexpr std::size_t kHeaderCountLimit = 16;
inline constexpr std::size_t kHeadersSizeLimit = std::size_t{64} << 10;  // names and values
// The longest message read at all, in UTF-16 code units: an argument text at its limit with
// the name, headers and the message's own members around it.
inline constexpr std::size_t kMessageTextLimit = kArgumentTextLimit + kHeadersSizeLimit + 4096;
// Messages longer than this are read on a worker: parsing them would hold the UI thread.
inline constexpr std::size_t kInlineTextLimit = std::size_t{64} << 10;

// The largest whole number a page's JavaScript holds exactly (ids and byte counts).
inline constexpr std::uint64_t kLargestExactNumber = (std::uint64_t{1} << 53) - 1;

struct CallMessage {
  std::uint64_t id = 0;
  std::string name;
  std::optional<nlohmann::json> arguments;     // a call without a raw body...
  std::optional<std::uint64_t> body_size;      // ...or one with a raw body of this many bytes
  std::map<std::string, std::string> headers;  // names lower-cased
};

// Why a message was not taken as a call. `id` 0: there is no call to answer (the message
// is not ours, or so malformed that its id cannot be read).
struct Refusal {
  std::uint64_t id = 0;
  std::string text;
};

// Reads one message as get_WebMessageAsJson gives it. A message over kMessageTextLimit is
// refused unread; only its id is looked for, at the front where the page writes it.
std::expected<CallMessage, Refusal> decode_call(std::wstring_view message);

// The id at the front of a message, read without parsing the rest; 0 when there is none.
std::uint64_t peek_id(std::wstring_view message);

std::string json_answer(std::uint64_t id, const nlohmann::json& answer);
std::string error_answer(std::uint64_t id, std::string_view text);
std::string upload_request(std::uint64_t id, std::string_view ticket);
std::string bytes_answer(std::uint64_t id, std::string_view ticket, std::uint64_t size);

}  // namespace vantor::windows_edition::web_message
