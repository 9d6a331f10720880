#pragma once

// The bodies the shell hands to the web view as streams: a site file's response read piece
// by piece, and the bytes of a command's answer.

#include <windows.h>

#include <objidl.h>

#include "core/ports/bytes.hpp"
#include "core/serve/site_server.hpp"
#include "platform/windows/webview/com_support.hpp"

namespace vantor::windows_edition {

// An IStream over the rest of a site response's body. The body keeps its file open and only
// its first piece in memory; each Read takes the next bytes from the file, so a 1 GiB site
// file is never held whole, however many requests read it at once. Seek only reports the
// position (the web view reads a body once, front to back); Stat gives the body's size.
//
// Threads: free-threaded; the web view reads on threads of its own, one Read at a time.
ComPtr<IStream> make_response_body_stream(ResponseBody body);

// An IStream over bytes the shell already holds (a command's byte answer). The bytes are
// reached through Bytes::view() at the first Read, on the reading thread, never before.
// Seek and Stat work as on any memory stream.
//
// Threads: free-threaded, as above.
ComPtr<IStream> make_bytes_stream(SharedBytes bytes);

}  // namespace vantor::windows_edition
