#pragma once

// A call's raw body goes from the page's buffer straight into the file the shell made for it;
// the call's answer then comes back on the write channel (see ipc_protocol.hpp).

#include "platform/linux/web_extension/fd_bytes.hpp"
#include "platform/linux/web_extension/jsc_support.hpp"

namespace vantor::web_extension {

// Writes the call's body into `file` from offset 0, reports the count on `channel` and settles
// the call with the answer the shell sends there. When the call's document is no longer the
// page's, nothing is written: closing the channel tells the shell to drop the save.
void write_body(Call call, UniqueFd file, UniqueFd channel, bool document_current);

}  // namespace vantor::web_extension
