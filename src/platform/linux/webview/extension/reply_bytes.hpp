#pragma once

// Bytes the shell answers with, read into a buffer the engine allocated.

#include "platform/linux/webview/extension/fd_bytes.hpp"
#include "platform/linux/webview/extension/jsc_support.hpp"

namespace vantor::web_extension {

// Resolves the call with an ArrayBuffer holding the first `size` bytes of `fd`.
void receive_bytes(Call call, UniqueFd fd, std::uint64_t size);
// Resolves the call with an ArrayBuffer holding the `size` bytes the pipe `fd` carries before
// its mark; rejects when they come otherwise.
void receive_stream(Call call, UniqueFd fd, std::uint64_t size);

}  // namespace vantor::web_extension
