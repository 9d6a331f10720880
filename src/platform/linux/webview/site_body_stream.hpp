#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <cstdint>

#include "core/serve/site_server.hpp"

namespace vantor::linux_edition {

// A GInputStream over the rest of a site file's response body, for WebKit to read as it
// sends the response.
//
// WebKit reads a custom-scheme body 8 KiB at a time, as fast as the stream answers, and
// queues each piece as a message to the web process; nothing slows it down when the web
// process takes the pieces more slowly than the disk gives them, so without a brake the
// queue (in this process) grows towards the size of everything being fetched at once.
// This stream is that brake: every stream answers a read only while no web process is
// behind on its socket (see IpcBacklog: then the queue is empty) and the process's own
// private memory stays within a small budget over what it was when serving began, and
// holds the read back (retrying every few milliseconds) while the queue drains.
// A read is answered on the UI thread only when that cannot block (bytes the body holds,
// or file pages already in memory); anything that must come from the disk is read on
// GLib's worker threads.
//
// Threads: created, read and released on the UI thread.
GInputStream* site_body_stream_new(ResponseBody body);

// The most a read is answered with while more than kFewBodies bodies are being read at once:
// a piece that, with WebKit's message header, stays within one 4 KiB message (see
// site_body_stream.cpp). While kFewBodies or fewer are read, a read gets all it asks for.
inline constexpr std::size_t kMessagePiece = 4096 - 128;
inline constexpr int kFewBodies = 16;

// How far the brake lets private memory grow over the level when serving began.
inline constexpr std::int64_t kServingMemoryBudget = 12 * 1024 * 1024;

// The measure the brake decides on, for tests: this process's resident memory that is
// not backed by a file or shared memory, in bytes.
std::int64_t private_resident_bytes();

}  // namespace vantor::linux_edition
