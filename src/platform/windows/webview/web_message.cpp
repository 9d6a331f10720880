/*
 * Translates between the JSON text of web messages and the bridge's calls. decode_call checks a
 * message step by step against size and type limits and returns either a call or a refusal, which
 * carries the call's id whenever that could be read, so that the page can match it. The remaining
 * functions build the texts sent back, each tagged with the same marker and the id of the call it
 * belongs to.
 */
#include "platform/windows/webview/web_message.hpp"

#include <algorithm>
#include <utility>

#include "platform/windows/system/wide_text.hpp"

namespace vantor::windows_edition::web_message {
namespace {

// Compared character by character: a message with other spacing or member order can still be
// decoded, but peek_id returns 0 for it.
constexpr std::wstring_view kFront = L"{\"vantor\":1,\"id\":";

// Accepts 5 and 5.0, refuses -1, 5.5 and "5". Integers are not held to kLargestExactNumber here,
// so callers check that themselves.
std::optional<std::uint64_t> whole_number(const nlohmann::json& value) {
  if (value.is_number_unsigned())
    return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= 0)
      return static_cast<std::uint64_t>(number);
    return std::nullopt;
  }
  // JavaScript has only doubles: 5 may arrive as 5.0 from a serialiser that writes it so.
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The range is tested first because converting a double that doesn't fit the integer type is
    // undefined.
    if (number >= 0 && number <= static_cast<double>(kLargestExactNumber) &&
        number == static_cast<double>(static_cast<std::uint64_t>(number)))
      return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

// Changes only A to Z, whatever the locale, and leaves the bytes of UTF-8 sequences alone.
std::string lower_ascii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return text;
}

// Invalid UTF-8 is replaced; by default the library would throw.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Reads the id without parsing the JSON; 0 means none. A text cut off inside the number gives 0
// too, since the digits must end in a comma or brace.
std::uint64_t peek_id(std::wstring_view message) {
  if (!message.starts_with(kFront))
    return 0;
  std::uint64_t id = 0;
  std::size_t digits = 0;
  for (std::size_t i = kFront.size(); i < message.size(); ++i) {
    const wchar_t c = message[i];
    if (c == L',' || c == L'}')
      return digits > 0 && id <= kLargestExactNumber ? id : 0;
    // Sixteen digits at most keep the sum below from overflowing 64 bits.
    if (c < L'0' || c > L'9' || ++digits > 16)
      return 0;
    id = id * 10 + static_cast<std::uint64_t>(c - L'0');
  }
  return 0;
}

std::expected<CallMessage, Refusal> decode_call(std::wstring_view message) {
  // Taken before any check, so that even an oversized or broken message can be refused under its
  // own id.
  const Refusal malformed{peek_id(message), kRefusedInvalidArgument};
  if (message.size() > kMessageTextLimit)
    return std::unexpected(malformed);
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(utf8_from_wide(message), nullptr, /*allow_exceptions=*/false);
  } catch (const std::exception&) {
    return std::unexpected(malformed);  // out of memory, as a rule
  }
  // Bad JSON also ends here: without exceptions the parser returns a discarded value, which is not
  // an object.
  if (!parsed.is_object())
    return std::unexpected(malformed);
  const auto tag = parsed.find("vantor");
  if (tag == parsed.end() || whole_number(*tag) != 1u)
    return std::unexpected(Refusal{0, kRefusedInvalidArgument});
  const auto id_member = parsed.find("id");
  const auto id = id_member != parsed.end() ? whole_number(*id_member) : std::nullopt;
  if (!id || *id == 0 || *id > kLargestExactNumber)
    return std::unexpected(Refusal{0, kRefusedInvalidArgument});

  CallMessage call;
  call.id = *id;
  const Refusal refused{call.id, kRefusedInvalidArgument};
  const auto name = parsed.find("name");
  if (name == parsed.end() || !name->is_string())
    return std::unexpected(refused);
  call.name = name->get<std::string>();
  if (call.name.size() > kCommandNameLimit)
    return std::unexpected(refused);

  if (const auto headers = parsed.find("headers"); headers != parsed.end() && !headers->is_null()) {
    if (!headers->is_object() || headers->size() > kHeaderCountLimit)
      return std::unexpected(refused);
    std::size_t total = 0;
    for (const auto& [header, value] : headers->items()) {
      // As with the page's own headers: what is not text is not a header.
      if (!value.is_string())
        continue;
      total += header.size() + value.get_ref<const std::string&>().size();
      if (total > kHeadersSizeLimit)
        return std::unexpected(refused);
      // Names that differ only in case become one entry. Members come in byte order, so of "X-A"
      // and "x-a" the latter's value stays, though both count towards the total.
      call.headers.insert_or_assign(lower_ascii(header), value.get<std::string>());
    }
  }

  // A body takes precedence and any "args" are ignored. Only its size is in the message; 0 is
  // valid.
  if (const auto body = parsed.find("body"); body != parsed.end() && !body->is_null()) {
    const auto size = whole_number(*body);
    if (!size || *size > kLargestExactNumber)
      return std::unexpected(refused);
    call.body_size = *size;
    return call;
  }
  const auto arguments = parsed.find("args");
  if (arguments == parsed.end() || arguments->is_null())
    call.arguments = nlohmann::json::object();
  else
    call.arguments = std::move(*arguments);
  return call;
}

// For id 7 and the value true the text is {"id":7,"json":true,"vantor":1}, as the library sorts
// members by name.
std::string json_answer(std::uint64_t id, const nlohmann::json& answer) {
  return dump({{"vantor", 1}, {"id", id}, {"json", answer}});
}

std::string error_answer(std::uint64_t id, std::string_view text) {
  return dump({{"vantor", 1}, {"id", id}, {"error", text}});
}

std::string upload_request(std::uint64_t id, std::string_view ticket) {
  return dump({{"vantor", 1}, {"id", id}, {"upload", ticket}});
}

// Carries only the ticket and the count; the bytes themselves are fetched separately.
std::string bytes_answer(std::uint64_t id, std::string_view ticket, std::uint64_t size) {
  return dump({{"vantor", 1}, {"id", id}, {"bytes", ticket}, {"size", size}});
}

}  // namespace vantor::windows_edition::web_message
