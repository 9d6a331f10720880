#pragma once

// The wire format between the web process extension (which installs the page's invoke
// function) and the UI process. Plain C strings so both sides can include it.
//
// Call (web process -> UI), a WebKitUserMessage:
//   name        kCallMessage
//   parameters  GVariant kCallFormat: (command name, JSON argument text, frame URL,
//               request headers as a{ss}, has raw body)
//   fd list     when "has raw body": exactly one fd, a sealed memfd holding the body
//               (its size is the body length); the JSON argument text is then "".
//   A JSON argument text longer than kArgumentTextLimit bytes, a command name longer than
//   kCommandNameLimit, or headers beyond kHeaderCountLimit / kHeadersSizeLimit are refused
//   unread with "invalid argument" (the extension does not send them; the UI process
//   checks again).
//
// Reply (UI -> web process), sent with webkit_user_message_send_reply:
//   kReplyJson   parameters (s): the answer as JSON text
//   kReplyBytes  parameters (t): byte count; fd list: one fd (sealed memfd) to read
//                the bytes from, starting at offset 0
//   kReplyError  parameters (s): the failure text; the page's promise rejects with an
//                Error whose message is this text

namespace vantor::ipc {

inline constexpr const char* kCallMessage = "vantor.invoke";
inline constexpr const char* kCallFormat = "(sssa{ss}b)";
inline constexpr const char* kReplyJson = "vantor.json";
inline constexpr const char* kReplyBytes = "vantor.bytes";
inline constexpr const char* kReplyError = "vantor.error";

inline constexpr unsigned long kArgumentTextLimit = 16UL << 20;
// Command names are short words and the headers a few short values: anything far longer
// is refused unread, so a page cannot make either process copy megabytes for nothing.
inline constexpr unsigned long kCommandNameLimit = 64;
inline constexpr unsigned long kHeaderCountLimit = 16;
inline constexpr unsigned long kHeadersSizeLimit = 64UL << 10;  // serialised, names and values
// What the page's promise rejects with when its argument text is too long: the UI
// process's refusal of a malformed argument.
inline constexpr const char* kRefusedInvalidArgument = "invalid argument";

// The name of the page's invoke function, installed on the main frame's window of the
// app origin only.
inline constexpr const char* kInvokeFunctionName = "__vantorInvoke";

// Initialisation data handed to the extension: the app origin it must check,
// GVariant "(s)".
inline constexpr const char* kExtensionInitFormat = "(s)";

}  // namespace vantor::ipc
