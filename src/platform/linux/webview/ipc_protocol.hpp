#pragma once

// The wire format between the web process extension (which installs the page's invoke
// function) and the UI process. Plain C strings so both sides can include it.
//
// Call (web process -> UI), a WebKitUserMessage:
//   name        kCallMessage
//   parameters  GVariant kCallFormat: (command name, JSON argument text, frame URL,
//               request headers as a{ss}, has raw body, raw body size in bytes)
//   A raw body stays in the page's buffer; the JSON argument text is then "". A JSON
//   argument text longer than kArgumentTextLimit bytes, a command name longer than
//   kCommandNameLimit, or headers beyond kHeaderCountLimit / kHeadersSizeLimit are refused
//   unread with "invalid argument" (the extension does not send them; the UI process
//   checks again).
//
// Reply (UI -> web process), sent with webkit_user_message_send_reply:
//   kReplyJson   parameters (s): the answer as JSON text
//   kReplyBytes  parameters (t): byte count; fd list: one fd (sealed memfd) to read
//                the bytes from, starting at offset 0
//   kReplyStream parameters (t): byte count; fd list: the read end of a pipe that carries
//                the bytes, then one byte kStreamIntact, then ends. Bytes that end early,
//                or without that byte, are lost: the page's promise rejects.
//   kReplyError  parameters (s): the failure text; the page's promise rejects with an
//                Error whose message is this text
//   kReplyWriteBody  parameters (): the shell wants the raw body now. fd list: [0] the
//                write end of a pipe, [1] the write channel, a stream socket. The
//                extension writes every byte into the pipe in order and closes the pipe,
//                then sends the count written (8 bytes, host order) on the channel, or
//                closes both to give up. The shell moves the pipe's bytes into the file
//                itself: the web process, which parses untrusted documents, never holds a
//                descriptor of the user's file. Fewer bytes than announced before the
//                pipe ends, or more, fail the save. The call's
//                answer then comes on the channel: one byte, 'j' (JSON text follows) or
//                'e' (failure text follows), the text running to the end of the stream.

namespace vantor::ipc {

inline constexpr const char* kCallMessage = "vantor.invoke";
inline constexpr const char* kCallFormat = "(sssa{ss}bt)";
inline constexpr const char* kReplyJson = "vantor.json";
inline constexpr const char* kReplyBytes = "vantor.bytes";
inline constexpr const char* kReplyStream = "vantor.stream";
inline constexpr char kStreamIntact = 'k';
inline constexpr const char* kReplyError = "vantor.error";
inline constexpr const char* kReplyWriteBody = "vantor.write-body";
inline constexpr char kChannelJson = 'j';
inline constexpr char kChannelError = 'e';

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
