#pragma once

// A call's raw body goes from the page's buffer into a pipe the shell reads into the file it made
// for it; the call's answer then comes back on the write channel (see ipc_protocol.hpp). This
// process, which parses untrusted documents, never holds a descriptor of the user's file.

#include "platform/linux/webview/extension/fd_bytes.hpp"
#include "platform/linux/webview/extension/jsc_support.hpp"

namespace vantor::web_extension {

// Writes the call's body into `pipe`, closes it, reports the count on `channel` and settles the
// call with the answer the shell sends there. When the call's document is no longer the page's,
// nothing is written: closing the pipe and the channel tells the shell to drop the save.
void write_body(Call call, UniqueFd pipe, UniqueFd channel, bool document_current);

}  // namespace vantor::web_extension
