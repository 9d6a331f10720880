/*
 * Turns a page's failure report into one compact JSON line and appends it to a log of limited
 * size. The JSON is first decoded into a record; logging then drops records with an unlisted stage
 * or overlong texts, and swaps the error name and message for entries from fixed lists. Size
 * check, rotation and append run under one process-wide lock, and rotation keeps a single previous
 * log.
 */
#include "core/diagnostics/open_failure_log.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <system_error>

#include "core/text/json_text.hpp"
#include "core/text/utf8.hpp"

namespace vantor {

namespace {

// One lock for the whole process: two windows reporting at once must not rotate the
// log under each other's append.
std::mutex& log_mutex() {
  // C++ initialises this once even when threads race here. The mutex is not recursive: code that
  // holds it must call append_log_line_locked, since append_log_line would lock it again.
  static std::mutex mutex;
  return mutex;
}

// The White_Space property of the Unicode character database.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The result is a view into the caller's text. An invalid UTF-8 sequence ends the trimming and
// stays in.
std::string_view trim_start(std::string_view text) {
  while (!text.empty()) {
    const Utf8Step step = utf8_step(text, 0);
    if (!step.valid || !is_unicode_white_space(step.scalar))
      break;
    text.remove_prefix(step.length);
  }
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    // Step back to the start of the last sequence: continuation bytes are 10xxxxxx.
    std::size_t start = text.size() - 1;
    // Walks back over at most four bytes, the longest UTF-8 sequence. For "a" followed by U+3000
    // (E3 80 80), start goes 3, 2, 1 and stops at E3, which is no continuation byte.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const Utf8Step step = utf8_step(text, start);
    // The decoded sequence must reach exactly to the end. With a space followed by a stray 0x80,
    // start lands on the space, but 0 + 1 is not 2, so nothing is cut.
    if (!step.valid || start + step.length != text.size() || !is_unicode_white_space(step.scalar)) {
      break;
    }
    text.remove_suffix(step.length);
  }
  return text;
}

// Changes A to Z alone, whatever the locale, so the bytes of multi-byte characters stay intact.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Refuses floating-point values, even 3.0. The second test admits non-negative numbers that the
// JSON library stores as signed.
bool is_whole_number(const nlohmann::json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Both kinds of match compare with the trimmed message, case-sensitively; category is the text
// that reaches the log.
struct MessageRule {
  enum class Match { trimmed_exact, trimmed_prefix } match;
  std::string_view text;
  std::string_view category;
};

// Engine messages worth telling apart, first match wins; the rules after this table
// (a rejected file, memory, other time-outs) look at the text differently.
constexpr std::array<MessageRule, 10> kMessageRules = {{
    {MessageRule::Match::trimmed_exact, "Request timeout: loadFile", "Request timeout: loadFile"},
    {MessageRule::Match::trimmed_exact, "Request timeout: pageCount", "Request timeout: pageCount"},
    {MessageRule::Match::trimmed_exact, "Request timeout: getDocumentState",
     "Request timeout: getDocumentState"},
    {MessageRule::Match::trimmed_exact, "Request timeout: getPageSvg",
     "Request timeout: getPageSvg"},
    {MessageRule::Match::trimmed_exact, "Editor destroyed", "Editor destroyed"},
    {MessageRule::Match::trimmed_exact, "unreachable", "WASM unreachable trap"},
    {MessageRule::Match::trimmed_exact, "pageCount=0", "Document has no pages"},
    {MessageRule::Match::trimmed_exact, "memory access out of bounds",
     "WASM memory access out of bounds"},
    {MessageRule::Match::trimmed_prefix, "Unreachable code should not be executed",
     "WASM unreachable trap"},
    {MessageRule::Match::trimmed_prefix, "Out of bounds memory access",
     "WASM memory access out of bounds"},
}};

// The caller holds log_mutex, so the size read below still applies when the file is moved or
// appended to.
Result<void> append_log_line_locked(const std::filesystem::path& folder, std::string_view line) {
  // The 1 is the line feed: a line of 1048575 bytes just fills an empty log.
  if (line.size() > kOpenLogRotateBytes - 1)
    return fail(std::string(kLogLineTooLong));

  const auto current = folder / kOpenLogName;
  const auto previous = folder / kPreviousOpenLogName;
  std::error_code error;
  std::uint64_t current_size = 0;
  const auto status = std::filesystem::status(current, error);
  // The type is tested before the error because a missing file may set the error code too; it
  // simply counts as size 0.
  if (status.type() != std::filesystem::file_type::not_found) {
    if (error)
      return fail("cannot read the log's attributes", error);
    current_size = std::filesystem::file_size(current, error);
    if (error)
      return fail("cannot read the log's size", error);
  }

  // At 1048500 bytes a 75-byte line still fits exactly, while one of 76 rotates first. Size 0
  // cannot get here, given the length limit above, so the rename has a file to move.
  if (current_size + line.size() + 1 > kOpenLogRotateBytes) {
    std::filesystem::remove(previous, error);  // a missing file is no error here
    if (error)
      return fail("cannot remove the previous log", error);
    std::filesystem::rename(current, previous, error);
    if (error)
      return fail("cannot move the log aside", error);
  }

  // Append mode creates a missing file. Binary mode keeps the line feed one byte on Windows too,
  // as the size sum assumes.
  std::ofstream file(current, std::ios::binary | std::ios::app);
  if (!file)
    return fail("cannot open the log");
  file.write(line.data(), static_cast<std::streamsize>(line.size()));
  if (file)
    file.put('\n');
  // Closing flushes the buffer, so a full disk may show up only now; the stream is therefore
  // tested after it.
  file.close();
  if (file.fail())
    return fail("cannot write the log");
  return {};
}

}  // namespace

std::optional<OpenFailure> decode_open_failure(const nlohmann::json& value) {
  if (!value.is_object())
    return std::nullopt;
  const auto text = [&](const char* name) -> const nlohmann::json* {
    const auto it = value.find(name);
    return it != value.end() && it->is_string() ? &*it : nullptr;
  };
  const auto whole = [&](const char* name) -> const nlohmann::json* {
    const auto it = value.find(name);
    return it != value.end() && is_whole_number(*it) ? &*it : nullptr;
  };
  const auto* stage = text("stage");
  const auto* error_name = text("errorName");
  const auto* message = text("message");
  const auto* input_bytes = whole("inputBytes");
  const auto* elapsed_ms = whole("elapsedMs");
  // All five required members are checked before any is read, so the get calls below meet the
  // types they expect.
  if (!stage || !error_name || !message || !input_bytes || !elapsed_ms)
    return std::nullopt;

  OpenFailure record;
  record.stage = stage->get<std::string>();
  record.error_name = error_name->get<std::string>();
  record.message = message->get<std::string>();
  record.input_bytes = input_bytes->get<std::uint64_t>();
  record.elapsed_ms = elapsed_ms->get<std::uint64_t>();
  // Absent and null both leave wasm_bytes empty, but any other value that is not a whole number
  // rejects the entire record.
  if (const auto it = value.find("wasmBytes"); it != value.end() && !it->is_null()) {
    if (!is_whole_number(*it))
      return std::nullopt;
    record.wasm_bytes = it->get<std::uint64_t>();
  }
  return record;
}

bool is_open_failure_stage(std::string_view stage) {
  return std::ranges::find(kOpenFailureStages, stage) != kOpenFailureStages.end();
}

std::string_view normalize_error_name(std::string_view name) {
  const auto it = std::ranges::find(kKeptErrorNames, name);
  // Returns a view into the fixed list, not into the argument, so it outlives the caller's string.
  // The match is exact: "typeerror" becomes "Error", the list's first entry.
  return it != kKeptErrorNames.end() ? *it : kKeptErrorNames.front();
}

// Rules run from specific to general, and the first match wins. "Request timeout: loadFile" keeps
// its own category from the table, while a time-out with another request name falls through to the
// general one near the end.
std::string_view classify_failure_message(std::string_view message) {
  const std::string_view leading_trimmed = trim_start(message);
  const std::string_view trimmed = trim_end(leading_trimmed);
  for (const auto& rule : kMessageRules) {
    const bool matches = rule.match == MessageRule::Match::trimmed_exact
                             ? trimmed == rule.text
                             : trimmed.starts_with(rule.text);
    if (matches)
      return rule.category;
  }
  if (leading_trimmed.starts_with("유효하지 않은 파일")) {
    return "Engine rejected the file as invalid";
  }
  // The memory phrases may stand anywhere in the message and in any ASCII letter case.
  const std::string lower = ascii_lower(message);
  if (lower.find("out of memory") != std::string::npos ||
      lower.find("failed to allocate") != std::string::npos) {
    return "Memory allocation failed";
  }
  if (lower.starts_with("request timeout:"))
    return "Editor request timed out";
  // Unmatched text is replaced, not quoted.
  return "Error details omitted";
}

// The stage is written as given, so the caller must have checked it against the list. The JSON
// library sorts object keys, which puts "failure" before "unixMs"; a missing wasmBytes appears as
// null.
std::string open_failure_line(const OpenFailure& record,
                              std::chrono::system_clock::time_point now) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // A clock set before 1970 logs 0 rather than a negative time.
  const std::uint64_t unix_ms = since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
  nlohmann::json failure = {
      {"elapsedMs", record.elapsed_ms},
      {"errorName", normalize_error_name(record.error_name)},
      {"inputBytes", record.input_bytes},
      {"message", classify_failure_message(record.message)},
      {"stage", record.stage},
      {"wasmBytes", record.wasm_bytes ? nlohmann::json(*record.wasm_bytes) : nlohmann::json()},
  };
  return compact_json(nlohmann::json{{"failure", std::move(failure)}, {"unixMs", unix_ms}});
}

Result<void> append_log_line(const std::filesystem::path& folder, std::string_view line) {
  std::lock_guard lock(log_mutex());
  return append_log_line_locked(folder, line);
}

void log_open_failure(Folders& folders, Clock& clock, const OpenFailure& record) {
  // The limits count bytes, not characters, and a text of exactly the limit passes.
  if (!is_open_failure_stage(record.stage) || record.error_name.size() > kMaxErrorNameBytes ||
      record.message.size() > kMaxFailureMessageBytes) {
    return;
  }
  // Locked here so that creating the folder is covered as well; hence the call to the _locked
  // variant below.
  std::lock_guard lock(log_mutex());
  const auto folder = folders.log_folder();
  if (!folder)
    return;
  std::error_code error;
  // A folder that already exists is no error.
  std::filesystem::create_directories(*folder, error);
  if (error)
    return;
  // Nobody is told about a lost line: the page cannot act on it and the log is only a
  // diagnostic aid.
  (void)append_log_line_locked(*folder, open_failure_line(record, clock.system_now()));
}

}  // namespace vantor
