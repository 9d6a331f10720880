#include "platform/linux/webview/site_body_stream.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <utility>

#include "platform/linux/webview/ipc_backlog.hpp"

// The stream's GObject type lives outside the namespace, as GLib's macros expect.
struct SiteBodyStream {
  GInputStream parent;
  vantor::ResponseBody* body;
};
struct SiteBodyStreamClass {
  GInputStreamClass parent_class;
};
G_DEFINE_TYPE(SiteBodyStream, site_body_stream, G_TYPE_INPUT_STREAM)

namespace vantor::linux_edition {
namespace {

// How often held reads are looked at again, and how long memory may stay over the budget
// without falling before the excess is taken to be someone else's (see Brake::tick).
constexpr guint kRetryMs = 2;
constexpr gint64 kStuckUs = 1'000'000;
// A fresh measure is taken at most this often; between, the last one stands.
constexpr gint64 kSampleUs = 500;
// WebKit sends each piece it reads to the web process as one message, and reads the next
// piece only after that. A message over 4 KiB travels through a shared-memory file of its
// own, created, mapped, faulted in and unmapped on both sides; one within 4 KiB travels
// inside the socket's own packet. Which is better depends on how many bodies are read at
// once (measured with WebKitGTK 2.50):
// - A few, as when a page loads its WebAssembly module and fonts: each body waits on its own
//   chain of messages, so the number of messages decides. Reads answered with the 8 KiB
//   WebKit asks for made a realistic site ready 40 % sooner than pieces within 4 KiB, and
//   the process's peak stayed 12-13 MiB over idle from 1 to 64 bodies at once.
// - Hundreds: the shared-memory files of the messages in flight add up (300 bodies at once:
//   19 MiB over idle, over the budget, and slower), where pieces within one message kept
//   it at 12-13 MiB.
// So a read gets what it asks for while few bodies are read, and a piece within one message
// beyond that.
gsize piece_for(gsize count, int open_bodies) {
  return open_bodies <= kFewBodies ? count : std::min<gsize>(count, kMessagePiece);
}

struct HeldRead {
  GInputStream* stream;  // a reference
  void* buffer;
  gsize count;
  int priority;
  GCancellable* cancellable;  // a reference, or null
  GAsyncReadyCallback callback;
  gpointer user_data;
};

struct ThreadRead {
  void* buffer;
  gsize count;
};

void read_on_worker(GTask* task, gpointer source, gpointer data, GCancellable*) {
  if (g_task_return_error_if_cancelled(task))
    return;
  auto* self = static_cast<SiteBodyStream*>(source);
  const auto* read = static_cast<const ThreadRead*>(data);
  const auto got = self->body->read({static_cast<std::byte*>(read->buffer), read->count});
  if (!got) {
    g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "the site file could not be read");
    return;
  }
  g_task_return_int(task, static_cast<gssize>(*got));
}

// The read on one of GLib's worker threads. (The base class's own asynchronous read cannot
// be chained to: with read_async overridden it takes the stream for a pollable one.)
void read_on_worker_thread(const HeldRead& read) {
  GTask* task = g_task_new(read.stream, read.cancellable, read.callback, read.user_data);
  g_task_set_priority(task, read.priority);
  g_task_set_task_data(task, new ThreadRead{read.buffer, read.count},
                       [](gpointer data) { delete static_cast<ThreadRead*>(data); });
  g_task_run_in_thread(task, read_on_worker);
  g_object_unref(task);
}

// Answers a read at once when that cannot block: from the bytes the body holds in memory,
// or from the page cache (RWF_NOWAIT fails rather than wait for the disk). Says whether it
// did; `got` is then the count, 0 at the end.
bool read_without_waiting(ResponseBody& body, void* buffer, gsize count, gssize* got) {
  if (body.holds_unread_bytes()) {
    const auto read = body.read({static_cast<std::byte*>(buffer), count});
    *got = read ? static_cast<gssize>(*read) : 0;
    return read.has_value();
  }
  std::FILE* file = body.unread_file();
  if (file == nullptr) {
    *got = 0;
    return true;
  }
  struct iovec piece {
    buffer, static_cast<std::size_t>(std::min<std::uint64_t>(count, body.file_left()))
  };
  // Offset -1: from the file's own position, which the body's own reads also go on from.
  const ssize_t read = ::preadv2(::fileno(file), &piece, 1, -1, RWF_NOWAIT);
  if (read < 0)
    return false;  // not in memory (or not possible here): a worker thread reads it
  body.took_from_file(static_cast<std::uint64_t>(read));
  *got = read;
  return true;
}

void start_read(const HeldRead& read) {
  auto* self = reinterpret_cast<SiteBodyStream*>(read.stream);
  gssize got = 0;
  if (!g_cancellable_is_cancelled(read.cancellable) &&
      read_without_waiting(*self->body, read.buffer, read.count, &got)) {
    GTask* task = g_task_new(read.stream, read.cancellable, read.callback, read.user_data);
    g_task_return_int(task, got);
    g_object_unref(task);
    return;
  }
  read_on_worker_thread(read);
}

// The brake every site body stream of the process shares. UI thread only, but for the
// count of open streams, which a stream's last reference may drop on a GLib worker.
class Brake {
 public:
  static Brake& instance() {
    static Brake* brake = new Brake;  // never destroyed: streams may outlive main()
    return *brake;
  }

  void stream_opened() {
    if (open_.fetch_add(1) == 0) {
      backlog_.forget_sockets();
      baseline_ = measure(true);  // serving begins: the level it is held to
    }
  }
  void stream_closed() { open_.fetch_sub(1); }
  int open_streams() const { return open_.load(std::memory_order_relaxed); }

  bool allows() {
    if (!held_.empty())
      return false;  // the reads held already go first
    const std::int64_t level = measure(false);
    return !backed_up_ && over_baseline(level) <= kServingMemoryBudget;
  }

  void hold(HeldRead read) {
    held_.push_back(read);
    if (timer_ == 0)
      timer_ = g_timeout_add(kRetryMs, &Brake::on_tick, this);
  }

 private:
  static gboolean on_tick(gpointer self) { return static_cast<Brake*>(self)->tick(); }

  gboolean tick() {
    const std::int64_t level = measure(true);
    std::int64_t over = over_baseline(level);
    if (over > kServingMemoryBudget) {
      // The queue drains as the web process takes pieces, so memory falls. Memory that
      // stays up this long is not the queue (another part of the program grew): the level
      // is taken as the new starting point rather than holding the site back for good.
      const gint64 now = g_get_monotonic_time();
      if (stuck_level_ < 0 ||
          level < stuck_level_ - static_cast<std::int64_t>(kMessagePiece) * 32) {
        stuck_level_ = level;
        stuck_since_ = now;
      } else if (now - stuck_since_ > kStuckUs) {
        baseline_ = level - kServingMemoryBudget / 2;
        over = over_baseline(level);
        stuck_level_ = -1;
      }
    } else {
      stuck_level_ = -1;
    }
    // Reads whose request went away end now, whatever the room: they take no memory.
    std::erase_if(held_, [](const HeldRead& read) {
      if (!g_cancellable_is_cancelled(read.cancellable))
        return false;
      release(read);
      return true;
    });
    // While a web process is behind, a piece read now would only wait in this process's
    // memory; the reads go once it has caught up to half its socket.
    if (backed_up_)
      return G_SOURCE_CONTINUE;
    // Let as many reads go as the room left can take, at least one when there is room.
    std::int64_t room = kServingMemoryBudget - over;
    while (!held_.empty() && room > 0) {
      HeldRead read = held_.front();
      held_.pop_front();
      release(read);
      room -= static_cast<std::int64_t>(read.count);
    }
    if (!held_.empty())
      return G_SOURCE_CONTINUE;
    timer_ = 0;
    return G_SOURCE_REMOVE;
  }

  static void release(const HeldRead& read) {
    if (g_cancellable_is_cancelled(read.cancellable)) {
      GTask* task = g_task_new(read.stream, read.cancellable, read.callback, read.user_data);
      g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "the request was cancelled");
      g_object_unref(task);
    } else {
      start_read(read);
    }
    g_object_unref(read.stream);
    if (read.cancellable != nullptr)
      g_object_unref(read.cancellable);
  }

  std::int64_t over_baseline(std::int64_t level) {
    if (level < baseline_)
      baseline_ = level;  // the level falls back as far as it goes when idle
    return level - baseline_;
  }

  std::int64_t measure(bool fresh) {
    const gint64 now = g_get_monotonic_time();
    if (fresh || now - measured_at_ >= kSampleUs || last_ < 0) {
      last_ = private_resident_bytes();
      backed_up_ = backlog_.backed_up(now);
      measured_at_ = now;
    }
    return last_;
  }

  std::atomic<int> open_{0};
  std::deque<HeldRead> held_;
  guint timer_ = 0;
  std::int64_t baseline_ = 0;
  std::int64_t last_ = -1;
  IpcBacklog backlog_;
  bool backed_up_ = false;  // at the last measure
  gint64 measured_at_ = 0;
  std::int64_t stuck_level_ = -1;
  gint64 stuck_since_ = 0;
};

}  // namespace

std::int64_t private_resident_bytes() {
  // Kept open: reading it again from the start gives fresh figures, at a few microseconds.
  static const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  static const long page = ::sysconf(_SC_PAGESIZE);
  char text[128];
  const ssize_t got = fd < 0 ? -1 : ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0)
    return 0;  // no measure: the brake never holds back
  text[got] = '\0';
  // "size resident shared text lib data dt", in pages
  char* next = nullptr;
  std::strtoll(text, &next, 10);
  const long long resident = std::strtoll(next, &next, 10);
  const long long shared = std::strtoll(next, &next, 10);
  return static_cast<std::int64_t>(resident - shared) * page;
}

}  // namespace vantor::linux_edition

namespace {

gssize site_body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                             GError** error) {
  auto* self = reinterpret_cast<SiteBodyStream*>(stream);
  count = vantor::linux_edition::piece_for(count,
                                           vantor::linux_edition::Brake::instance().open_streams());
  const auto got = self->body->read({static_cast<std::byte*>(buffer), count});
  if (!got) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the site file could not be read");
    return -1;
  }
  return static_cast<gssize>(*got);
}

// What cannot be read at once runs on GLib's worker threads. The brake decides when either
// may start.
void site_body_stream_read_async(GInputStream* stream, void* buffer, gsize count, int priority,
                                 GCancellable* cancellable, GAsyncReadyCallback callback,
                                 gpointer user_data) {
  using vantor::linux_edition::Brake;
  Brake& brake = Brake::instance();
  count = vantor::linux_edition::piece_for(count, brake.open_streams());
  vantor::linux_edition::HeldRead read{stream,      buffer,   count,    priority,
                                       cancellable, callback, user_data};
  if (brake.allows()) {
    vantor::linux_edition::start_read(read);
    return;
  }
  g_object_ref(stream);
  if (cancellable != nullptr)
    g_object_ref(cancellable);
  brake.hold(read);
}

// Both the base class's tasks and those of a held read that was cancelled are GTasks of
// this stream.
gssize site_body_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

}  // namespace

static void site_body_stream_finalize(GObject* object) {
  delete reinterpret_cast<SiteBodyStream*>(object)->body;  // closes the file
  vantor::linux_edition::Brake::instance().stream_closed();
  G_OBJECT_CLASS(site_body_stream_parent_class)->finalize(object);
}

static void site_body_stream_class_init(SiteBodyStreamClass* klass) {
  G_INPUT_STREAM_CLASS(klass)->read_fn = site_body_stream_read;
  G_INPUT_STREAM_CLASS(klass)->read_async = site_body_stream_read_async;
  G_INPUT_STREAM_CLASS(klass)->read_finish = site_body_stream_read_finish;
  G_OBJECT_CLASS(klass)->finalize = site_body_stream_finalize;
}

static void site_body_stream_init(SiteBodyStream* self) {
  self->body = nullptr;
}

namespace vantor::linux_edition {

GInputStream* site_body_stream_new(ResponseBody body) {
  auto* stream = static_cast<SiteBodyStream*>(g_object_new(site_body_stream_get_type(), nullptr));
  stream->body = new ResponseBody(std::move(body));
  Brake::instance().stream_opened();
  return G_INPUT_STREAM(stream);
}

}  // namespace vantor::linux_edition
