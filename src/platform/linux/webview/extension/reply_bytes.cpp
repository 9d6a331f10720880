#include "platform/linux/webview/extension/reply_bytes.hpp"

#include "platform/linux/webview/ipc_protocol.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <utility>

namespace vantor::web_extension {
namespace {

// Reply bytes from this size on are read on a worker thread: the buffer is not visible to the
// page until the promise resolves, and a large document should not freeze the page meanwhile.
// Below it, the hop to a thread and back costs more than the read.
constexpr std::uint64_t kBackgroundReadThreshold = std::uint64_t{1} << 20;

struct ReplyRead {
  UniqueFd fd;
  std::uint8_t* destination = nullptr;
  std::uint64_t size = 0;
  bool stream = false;  // a pipe with the mark after the bytes, not a file read from 0
};

bool read_reply(const ReplyRead& read) {
  return read.stream
             ? read_exact_marked(read.fd.get(), read.destination, read.size, ipc::kStreamIntact)
             : read_exact_at_start(read.fd.get(), read.destination, read.size);
}

void delete_reply_read(gpointer read) {
  delete static_cast<ReplyRead*>(read);
}

// The engine calls this when it frees the memory of a page buffer made by resolve_with_bytes, on
// whichever thread let go of it last: a worker's, when the page transferred the buffer there.
// The array that owns the memory belongs to the main thread, so it is dropped there, later.
gboolean drop_filled_array(gpointer array) {
  g_object_unref(array);
  return G_SOURCE_REMOVE;
}

void release_filled_array(gpointer array) {
  g_idle_add_full(G_PRIORITY_DEFAULT, drop_filled_array, array, nullptr);
}

// The page gets a second ArrayBuffer over the memory of `filled`, the array we wrote into: that
// one is locked, this one is not, so the page can transfer it, and transferring moves the memory
// rather than copying it. The engine only accepts memory from its own cage (anywhere else aborts
// the process), which the memory of its own array is. The new buffer keeps `filled` alive until
// the engine frees it; even when making it fails, as the engine may hold the release by then.
// The price: the memory goes back one garbage collection later than a plain buffer's would.
void resolve_with_bytes(Call call, GRef<JSCValue> filled, std::uint8_t* data, std::uint64_t size) {
  JSCContext* ctx = call->context.get();
  GRef<JSCValue> buffer(jsc_value_new_array_buffer(ctx, data, static_cast<gsize>(size),
                                                   release_filled_array, filled.release()));
  if (!buffer) {
    jsc_context_clear_exception(ctx);
    reject_bridge(std::move(call));
    return;
  }
  resolve_with(std::move(call), buffer.get());
}

// An array's own buffer, while nothing has reached its memory and so it is not locked.
void resolve_with_buffer(Call call, JSCValue* array) {
  GRef<JSCValue> buffer(jsc_value_typed_array_get_buffer(array));
  if (!buffer) {
    jsc_context_clear_exception(call->context.get());
    reject_bridge(std::move(call));
    return;
  }
  resolve_with(std::move(call), buffer.get());
}

void read_reply_bytes_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* read = static_cast<ReplyRead*>(data);
  const bool ok = read_reply(*read);
  read->fd.reset();
  g_task_return_boolean(task, ok);
}

void on_reply_bytes_read(GObject*, GAsyncResult* result, gpointer data) {
  Call call(static_cast<PendingCall*>(data));
  const bool ok = g_task_propagate_boolean(G_TASK(result), nullptr);
  const auto* read = static_cast<const ReplyRead*>(g_task_get_task_data(G_TASK(result)));
  GRef<JSCValue> array = std::move(call->reply_bytes);
  if (!ok) {
    reject_bridge(std::move(call));
    return;
  }
  resolve_with_bytes(std::move(call), std::move(array), read->destination, read->size);
}

// The bytes go into an array the engine allocated: an ArrayBuffer over shared or mapped memory

bool fits(int fd, std::uint64_t size, bool stream) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || size > SIZE_MAX)
    return false;
  if (stream)
    return S_ISFIFO(status.st_mode);
  return S_ISREG(status.st_mode) && status.st_size >= 0 &&
         static_cast<std::uint64_t>(status.st_size) >= size;
}

void receive(Call call, UniqueFd fd, std::uint64_t size, bool stream) {
  if (!fits(fd.get(), size, stream)) {
    reject_bridge(std::move(call));
    return;
  }
  JSCContext* ctx = call->context.get();
  GRef<JSCValue> array(
      jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, static_cast<gsize>(size)));
  if (auto thrown = take_exception(ctx)) {
    reject_with(std::move(call), std::move(*thrown));  // the engine's out-of-memory error
    return;
  }
  if (!array) {
    reject_bridge(std::move(call));
    return;
  }
  if (size == 0) {
    resolve_with_buffer(std::move(call), array.get());  // nothing to write, so nothing locked
    return;
  }
  auto* destination =
      static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(array.get(), nullptr));
  if (destination == nullptr) {
    jsc_context_clear_exception(ctx);
    reject_bridge(std::move(call));
    return;
  }
  auto read = std::make_unique<ReplyRead>(ReplyRead{std::move(fd), destination, size, stream});
  if (size < kBackgroundReadThreshold) {
    const bool ok = read_reply(*read);
    read.reset();
    if (!ok) {
      reject_bridge(std::move(call));
      return;
    }
    resolve_with_bytes(std::move(call), std::move(array), destination, size);
    return;
  }
  // The pending call keeps the array (and so its memory) alive while the worker writes.
  call->reply_bytes = std::move(array);
  GTask* task = g_task_new(nullptr, nullptr, on_reply_bytes_read, call.release());
  g_task_set_task_data(task, read.release(), delete_reply_read);
  g_task_run_in_thread(task, read_reply_bytes_in_thread);
  g_object_unref(task);
}

}  // namespace

void receive_bytes(Call call, UniqueFd fd, std::uint64_t size) {
  receive(std::move(call), std::move(fd), size, false);
}

void receive_stream(Call call, UniqueFd fd, std::uint64_t size) {
  receive(std::move(call), std::move(fd), size, true);
}

}  // namespace vantor::web_extension
