#include "platform/linux/webview/extension/body_writer.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "platform/linux/webview/ipc_protocol.hpp"

namespace vantor::web_extension {
namespace {

// Where the pipe cannot take pages by reference, the body crosses through one scratch array of
// this size: small enough to stay in the processor's cache between the engine's copy into it and
// our write out of it.
constexpr gsize kBodyPiece = gsize{1} << 20;

// Pipes larger than this are not ours (the shell asks for 1 MiB): written to, not spliced.
constexpr int kLargestSplicedPipe = 16 << 20;

// The shell's answers to raw-body calls are short objects; anything longer is not one.
constexpr std::size_t kAnswerLimit = std::size_t{1} << 20;

// Has the engine copy size bytes from offset of the page's buffer to the start of scratch, and
// gives scratch's memory. Locking scratch by reaching its memory is fine: it is ours. The copy is
// the page's own Uint8Array.prototype.set, trusted like the globals read elsewhere here.
std::expected<const std::uint8_t*, Failure> engine_copy(JSCContext* ctx, JSCValue* scratch,
                                                        JSCValue* buffer, gsize offset,
                                                        gsize size) {
  GRef<JSCValue> source(jsc_value_new_typed_array_with_buffer(buffer, JSC_TYPED_ARRAY_UINT8, offset,
                                                              static_cast<gssize>(size)));
  if (auto thrown = take_exception(ctx)) {
    return std::unexpected(std::move(*thrown));
  }
  if (!source) {
    return std::unexpected(plain_error(kBridgeFailure));
  }
  GRef<JSCValue> ignored(
      jsc_value_object_invoke_method(scratch, "set", JSC_TYPE_VALUE, source.get(), G_TYPE_NONE));
  if (auto thrown = take_exception(ctx)) {
    return std::unexpected(std::move(*thrown));
  }
  // Asked after the engine ran, as the API wants.
  const auto* bytes =
      static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(scratch, nullptr));
  if (bytes == nullptr) {
    jsc_context_clear_exception(ctx);
    return std::unexpected(plain_error(kBridgeFailure));
  }
  return bytes;
}

// A scratch array of `size` bytes whose memory starts on a page boundary: a view into a
// slightly larger array of the engine's, which keeps that array's memory alive.
GRef<JSCValue> page_aligned_scratch(JSCContext* ctx, gsize size) {
  const auto page = static_cast<gsize>(sysconf(_SC_PAGESIZE));
  GRef<JSCValue> whole(jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, size + page));
  if (!whole || jsc_context_get_exception(ctx) != nullptr) {
    return GRef<JSCValue>();  // the engine's error stays for the caller to hand to the page
  }
  const auto* data =
      static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(whole.get(), nullptr));
  GRef<JSCValue> buffer(jsc_value_typed_array_get_buffer(whole.get()));
  if (data == nullptr || !buffer) {
    jsc_context_clear_exception(ctx);
    return GRef<JSCValue>();
  }
  const gsize skip = (page - reinterpret_cast<std::uintptr_t>(data) % page) % page;
  GRef<JSCValue> view(jsc_value_new_typed_array_with_buffer(buffer.get(), JSC_TYPED_ARRAY_UINT8,
                                                            skip, static_cast<gssize>(size)));
  if (!view || jsc_context_get_exception(ctx) != nullptr) {
    return GRef<JSCValue>();
  }
  return view;
}

struct Copied {
  gsize done = 0;
  std::optional<Failure> failure;
  // Memory the pipe may still hold pages of: kept, unchanged, until the shell has answered.
  GRef<JSCValue> held[2];
};

// Copies size bytes from offset of the page's ArrayBuffer into fd, in order, without reaching the
// page's memory ourselves, which would lock its buffer: the engine copies a piece at a time into a
// scratch array of ours.
//
// The pieces go into the pipe by reference (vmsplice), so the shell's splice copies them straight
// into the file, and two scratch arrays, each exactly a pipe-full, take turns. That is what makes
// reuse safe: a pipe-full piece fits in the pipe only once everything before it has left, and a
// page leaves the pipe only after the shell's splice has copied it. So once piece n is in, piece
// n-1's array is free for piece n+1. Where vmsplice is refused, the pieces are written instead,
// through one array. Must run on the main thread, where the engine lives.
Copied copy_into_pipe(JSCContext* ctx, JSCValue* buffer, gsize offset, gsize size, int fd) {
  Copied copied;
  if (size == 0) {
    return copied;
  }
  const int capacity = fcntl(fd, F_GETPIPE_SZ);
  const auto page = sysconf(_SC_PAGESIZE);
  bool splicing = capacity > 0 && capacity <= kLargestSplicedPipe && page > 0 &&
                  capacity % page == 0 && size > static_cast<gsize>(page);
  const gsize piece_size = splicing ? static_cast<gsize>(capacity) : kBodyPiece;
  // A body of one piece takes one array, no larger than the body.
  const int arrays = splicing && size > piece_size ? 2 : 1;
  const gsize array_size = std::min(size, piece_size);
  for (int i = 0; i < arrays; ++i) {
    copied.held[i] =
        splicing
            ? page_aligned_scratch(ctx, array_size)
            : GRef<JSCValue>(jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, array_size));
    if (auto thrown = take_exception(ctx)) {
      copied.failure = std::move(*thrown);
      return copied;
    }
    if (!copied.held[i]) {
      copied.failure = plain_error(kBridgeFailure);
      return copied;
    }
  }
  for (int turn = 0; copied.done < size; turn ^= arrays - 1) {
    const gsize piece = std::min(size - copied.done, piece_size);
    auto bytes = engine_copy(ctx, copied.held[turn].get(), buffer, offset + copied.done, piece);
    if (!bytes) {
      copied.failure = std::move(bytes.error());
      return copied;
    }
    if (splicing) {
      const Spliced spliced = vmsplice_exact(fd, *bytes, piece);
      if (spliced == Spliced::refused && copied.done == 0) {
        splicing = false;  // nothing is in the pipe by reference: plain writes from here on
      } else if (spliced != Spliced::done) {
        return copied;
      } else {
        copied.done += piece;
        continue;
      }
    }
    // A failed write (the shell stopped reading: a full disk) is the shell's to report: it
    // sees the short count.
    if (!write_exact(fd, *bytes, piece)) {
      return copied;
    }
    copied.done += piece;
  }
  return copied;
}

bool send_count(int fd, std::uint64_t count) {
  const auto* data = reinterpret_cast<const char*>(&count);
  std::size_t left = sizeof count;
  while (left > 0) {
    const ssize_t n = send(fd, data, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

struct AnswerRead {
  Call call;
  UniqueFd channel;
  std::string text;
  GRef<JSCValue> held[2];  // scratch memory the pipe held pages of
};

void delete_answer_read(gpointer read) {
  delete static_cast<AnswerRead*>(read);
}

void settle_with_answer(Call call, const std::string& text) {
  if (!text.empty() && text.front() == vantor::ipc::kChannelJson) {
    resolve_with_json(std::move(call), text.c_str() + 1);
    return;
  }
  if (!text.empty() && text.front() == vantor::ipc::kChannelError) {
    reject_with(std::move(call), plain_error(text.substr(1)));
    return;
  }
  reject_bridge(std::move(call));  // the shell went away without answering
}

// Reads what is there without blocking the page; settles the call at the end of the stream.
gboolean on_channel_readable(gint fd, GIOCondition, gpointer data) {
  auto* read = static_cast<AnswerRead*>(data);
  char piece[4096];
  for (;;) {
    const ssize_t n = recv(fd, piece, sizeof piece, MSG_DONTWAIT);
    if (n > 0) {
      read->text.append(piece, static_cast<std::size_t>(n));
      if (read->text.size() > kAnswerLimit) {
        read->text.clear();
        break;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return G_SOURCE_CONTINUE;
    }
    if (n < 0) {
      read->text.clear();
    }
    break;
  }
  settle_with_answer(std::move(read->call), read->text);
  return G_SOURCE_REMOVE;  // the source's destroy notify frees the read and closes the channel
}

}  // namespace

void write_body(Call call, UniqueFd pipe, UniqueFd channel, bool document_current) {
  GRef<JSCValue> buffer = std::move(call->body_buffer);
  if (!document_current || !buffer) {
    reject_bridge(std::move(call));
    return;  // the pipe and the channel close unreported
  }
  Copied copied = copy_into_pipe(call->context.get(), buffer.get(), call->body_offset,
                                 call->body_size, pipe.get());
  // Closed before the count goes, so the shell sees the end of the bytes (short or whole)
  // and anything more than it was told is already there for it to find.
  pipe.reset();
  if (!send_count(channel.get(), copied.done)) {
    reject_bridge(std::move(call));
    return;
  }
  if (copied.failure) {
    // The short count has told the shell to drop the save; the page hears what went wrong.
    reject_with(std::move(call), std::move(*copied.failure));
    return;
  }
  const int fd = channel.get();
  g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd,
                     static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_channel_readable,
                     new AnswerRead{std::move(call),
                                    std::move(channel),
                                    {},
                                    {std::move(copied.held[0]), std::move(copied.held[1])}},
                     delete_answer_read);
}

}  // namespace vantor::web_extension
