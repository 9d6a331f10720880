#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/ports/environment.hpp"
#include "core/result.hpp"

namespace vantor {

// What the page reports when the web office could not open a document. Only texts from
// fixed lists reach the log, so nothing the page makes up is ever written.
struct OpenFailure {
  std::string stage;
  std::string error_name;
  std::string message;
  std::uint64_t input_bytes = 0;
  std::optional<std::uint64_t> wasm_bytes;
  std::uint64_t elapsed_ms = 0;
};

inline constexpr std::array<std::string_view, 8> kOpenFailureStages = {
    "loadFile",     "read-file",      "pageCount",       "getPageSvg",
    "editor-ready", "document-state", "first-page-view", "read-distribution"};

inline constexpr std::array<std::string_view, 10> kKeptErrorNames = {
    "Error",       "TypeError",    "LinkError",    "RangeError",    "AbortError",
    "SyntaxError", "RuntimeError", "CompileError", "NotFoundError", "NotReadableError"};

inline constexpr std::size_t kMaxErrorNameBytes = 320;
inline constexpr std::size_t kMaxFailureMessageBytes = 2048;
inline constexpr std::uint64_t kOpenLogRotateBytes = 1048576;
inline constexpr std::string_view kOpenLogName = "document-open.log";
inline constexpr std::string_view kPreviousOpenLogName = "document-open.previous.log";
inline constexpr std::string_view kLogLineTooLong = "log line exceeds limit";

// The record as the page sends it: stage, errorName and message texts; inputBytes and
// elapsedMs non-negative integers; wasmBytes the same, null or absent. Extra members are
// ignored. Nothing when the value does not have that shape; never throws.
std::optional<OpenFailure> decode_open_failure(const nlohmann::json& value);

bool is_open_failure_stage(std::string_view stage);
// A kept name as it is, anything else "Error".
std::string_view normalize_error_name(std::string_view name);
// One of the fixed categories for a free-text engine message.
std::string_view classify_failure_message(std::string_view message);

// The compact line (without its line feed) for a record logged at `now`.
std::string open_failure_line(const OpenFailure& record, std::chrono::system_clock::time_point now);

// Appends the line and a line feed to document-open.log in `folder`, first moving a log
// that would grow past 1 MiB to document-open.previous.log. Serialised with every other
// append of the process.
//
// Threads: any.
Result<void> append_log_line(const std::filesystem::path& folder, std::string_view line);

// Logs a record from a page that has passed the sender check: records with an unknown
// stage or oversized texts, and every file error, are dropped without a word.
//
// Threads: any; the command runs it on the UI thread, which one small append allows.
void log_open_failure(Folders& folders, Clock& clock, const OpenFailure& record);

}  // namespace vantor
