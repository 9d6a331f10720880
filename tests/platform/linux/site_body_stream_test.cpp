// The stream WebKit reads site file bodies from, driven the way WebKit drives it: 8 KiB
// asynchronous reads one after another on the main loop. Its bytes, and its brake against
// this process's real memory and real sockets.
#include "platform/linux/webview/site_body_stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/webview/ipc_backlog.hpp"

namespace fs = std::filesystem;
using vantor::linux_edition::IpcBacklog;
using vantor::linux_edition::kFewBodies;
using vantor::linux_edition::kMessagePiece;
using vantor::linux_edition::kServingMemoryBudget;
using vantor::linux_edition::private_resident_bytes;
using vantor::linux_edition::site_body_stream_new;

namespace {

std::string pattern(std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<char>((i * 131 + (i >> 9)) & 0xff);
  return bytes;
}

class SiteFolder {
 public:
  explicit SiteFolder(const std::string& content)
      : dir_(fs::temp_directory_path() / ("vantor-site-stream-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "big.bin", std::ios::binary) << content;
    EXPECT_TRUE(root_.set(fs::canonical(dir_)));
  }
  ~SiteFolder() { fs::remove_all(dir_); }

  // Drops the file's pages from the page cache, so reads must go to the disk.
  void evict() const {
    const int fd = ::open((dir_ / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }

  GInputStream* open(const std::string& range = "") const {
    vantor::SiteRequest request{"GET", "vantor://localhost/big.bin", {}};
    if (!range.empty())
      request.headers.emplace_back("Range", range);
    vantor::SiteResponse response = vantor::serve(root_, request);
    EXPECT_FALSE(response.body.in_memory());
    return site_body_stream_new(std::move(response.body));
  }

 private:
  fs::path dir_;
  vantor::SiteRoot root_;
};

// Reads a stream to its end as WebKit does.
struct Reader {
  GInputStream* stream;
  GCancellable* cancellable = nullptr;
  char piece[8192];
  std::string bytes;
  bool done = false;
  int reads_answered = 0;
  std::size_t largest = 0;  // the largest piece a read was answered with
  GError* error = nullptr;

  explicit Reader(GInputStream* s, GCancellable* c = nullptr) : stream(s), cancellable(c) {
    next();
  }
  ~Reader() {
    g_clear_error(&error);
    g_object_unref(stream);
  }

  void next() {
    g_input_stream_read_async(stream, piece, sizeof piece, G_PRIORITY_DEFAULT, cancellable,
                              &Reader::on_read, this);
  }
  static void on_read(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Reader*>(data);
    const gssize got = g_input_stream_read_finish(self->stream, result, &self->error);
    ++self->reads_answered;
    if (got <= 0) {
      self->done = true;
      return;
    }
    self->bytes.append(self->piece, static_cast<std::size_t>(got));
    self->largest = std::max(self->largest, static_cast<std::size_t>(got));
    self->next();
  }
};

// Runs the main loop until `until` holds or the time is up; says whether it held.
template <typename Until>
bool run_main_loop(Until until, int limit_ms) {
  const gint64 end = g_get_monotonic_time() + gint64{limit_ms} * 1000;
  // A steady tick, so the loop wakes to look at the clock even when nothing else happens.
  const guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!until() && g_get_monotonic_time() < end)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return until();
}

// Memory this process really holds (touched anonymous pages) until destroyed.
class Ballast {
 public:
  explicit Ballast(std::size_t size) : size_(size) {
    data_ = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(data_, MAP_FAILED);
    std::memset(data_, 1, size_);
  }
  ~Ballast() { release(); }
  void release() {
    if (data_ != nullptr && data_ != MAP_FAILED)
      ::munmap(data_, size_);
    data_ = nullptr;
  }

 private:
  std::size_t size_;
  void* data_ = nullptr;
};

// A connected pair of Unix sockets, as between this process and a web process. The far
// end reads nothing until told, so what is sent waits in the near end's send buffer.
class SocketPair {
 public:
  explicit SocketPair(int type) {
    EXPECT_EQ(::socketpair(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_), 0);
  }
  ~SocketPair() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  // Sends small messages (WebKit's are a header and a shared-memory handle) until the
  // buffer takes no more.
  void fill() {
    const char message[256] = {};
    while (::send(fds_[0], message, sizeof message, MSG_DONTWAIT) > 0) {
    }
  }
  // The far end reads `count` messages (all of them with -1).
  void drain(int count = -1) {
    char message[256];
    for (int i = 0; i != count && ::recv(fds_[1], message, sizeof message, MSG_DONTWAIT) > 0; ++i) {
    }
  }

 private:
  int fds_[2] = {-1, -1};
};

std::int64_t now_us() {
  return g_get_monotonic_time();
}

TEST(IpcBacklog, SeesASeqpacketSocketWhosePeerIsBehindAndNothingElse) {
  SocketPair web_process(SOCK_SEQPACKET);
  SocketPair other(SOCK_STREAM);  // X11 and D-Bus are stream sockets
  IpcBacklog backlog;
  EXPECT_FALSE(backlog.backed_up(now_us()));
  other.fill();
  backlog.forget_sockets();
  EXPECT_FALSE(backlog.backed_up(now_us()));
  web_process.fill();
  backlog.forget_sockets();
  EXPECT_TRUE(backlog.backed_up(now_us()));
  web_process.drain();
  EXPECT_FALSE(backlog.backed_up(now_us()));
}

TEST(IpcBacklog, APeerThatReadsNothingForASecondNoLongerCounts) {
  SocketPair web_process(SOCK_SEQPACKET);
  web_process.fill();
  IpcBacklog backlog;
  const std::int64_t start = now_us();
  EXPECT_TRUE(backlog.backed_up(start));
  EXPECT_TRUE(backlog.backed_up(start + 900'000));
  EXPECT_FALSE(backlog.backed_up(start + 1'100'000));  // stopped or hung: not worth waiting for
  web_process.drain(3);                                // it reads again, still behind
  EXPECT_TRUE(backlog.backed_up(start + 1'200'000));
}

const std::string kContent = pattern(1024 * 1024 + 13);

TEST(SiteBodyStream, GivesTheWholeFileAndItsRangesByteForByte) {
  SiteFolder site(kContent);
  struct Case {
    std::string range;
    std::size_t start;
    std::size_t length;
  };
  // The server holds the first piece of a body in memory and leaves the rest in the
  // file: ranges that start and end on either side of that seam.
  const Case cases[] = {
      {"", 0, kContent.size()},
      {"bytes=5-8200", 5, 8196},
      {"bytes=5-65541", 5, 65537},
      {"bytes=70000-", 70000, kContent.size() - 70000},
      {"bytes=-100000", kContent.size() - 100000, 100000},
  };
  for (const Case& c : cases) {
    Reader reader(site.open(c.range));
    ASSERT_TRUE(run_main_loop([&] { return reader.done; }, 30000)) << c.range;
    EXPECT_EQ(reader.error, nullptr) << c.range;
    EXPECT_TRUE(reader.bytes == kContent.substr(c.start, c.length)) << c.range;
  }
}

// Pages that are not in memory are read on a worker thread rather than on the main loop.
TEST(SiteBodyStream, GivesTheWholeFileAlsoWhenItMustComeFromTheDisk) {
  SiteFolder site(kContent);
  for (int round = 0; round < 3; ++round) {
    GInputStream* stream = site.open();
    site.evict();
    Reader reader(stream);
    ASSERT_TRUE(run_main_loop([&] { return reader.done; }, 30000));
    EXPECT_EQ(reader.error, nullptr);
    EXPECT_TRUE(reader.bytes == kContent);
  }
}

// While few bodies are read, each read gets the 8 KiB WebKit asks for; while more are, a piece
// that fits in one message.
TEST(SiteBodyStream, AnswersWholeReadsWhileFewBodiesAreReadAndOneMessageEachWhenMany) {
  SiteFolder site(kContent);
  for (const int others : {0, kFewBodies}) {
    std::vector<GInputStream*> open_bodies;
    for (int i = 0; i < others; ++i)
      open_bodies.push_back(site.open());
    Reader reader(site.open());
    ASSERT_TRUE(run_main_loop([&] { return reader.done; }, 30000)) << others;
    EXPECT_EQ(reader.error, nullptr) << others;
    EXPECT_TRUE(reader.bytes == kContent) << others;
    EXPECT_EQ(reader.largest, others == 0 ? sizeof reader.piece : kMessagePiece) << others;
    for (GInputStream* body : open_bodies)
      g_object_unref(body);
  }
}

TEST(SiteBodyStream, HoldsReadsWhileMemoryIsOverTheBudgetAndGoesOnWhenItFalls) {
  SiteFolder site(kContent);
  GInputStream* stream = site.open();  // serving begins here: the level it is held to
  Ballast ballast(3 * kServingMemoryBudget);
  ASSERT_GT(private_resident_bytes(), 2 * kServingMemoryBudget);  // the measure sees it
  Reader reader(stream);
  // Well within the time after which memory that does not fall is taken as someone else's.
  run_main_loop([] { return false; }, 200);
  EXPECT_EQ(reader.reads_answered, 0);
  ballast.release();
  ASSERT_TRUE(run_main_loop([&] { return reader.done; }, 30000));
  EXPECT_EQ(reader.error, nullptr);
  EXPECT_TRUE(reader.bytes == kContent);
}

TEST(SiteBodyStream, HoldsReadsWhileAWebProcessIsBehindAndGoesOnWhenItCatchesUp) {
  SiteFolder site(kContent);
  SocketPair web_process(SOCK_SEQPACKET);
  web_process.fill();
  GInputStream* stream = site.open();  // serving begins: the sockets are looked for
  Reader reader(stream);
  // The peer keeps reading a little, as a busy web process does, so it is not taken for
  // a stuck one.
  const gint64 start = g_get_monotonic_time();
  gint64 last_read = start;
  run_main_loop(
      [&] {
        const gint64 now = g_get_monotonic_time();
        if (now - last_read > 100'000) {
          web_process.drain(1);
          last_read = now;
        }
        return now - start > 1'500'000;  // longer than a stuck peer is waited for
      },
      3000);
  EXPECT_EQ(reader.reads_answered, 0);
  web_process.drain();
  ASSERT_TRUE(run_main_loop([&] { return reader.done; }, 30000));
  EXPECT_EQ(reader.error, nullptr);
  EXPECT_TRUE(reader.bytes == kContent);
}

TEST(SiteBodyStream, AHeldReadThatIsCancelledEndsAsCancelled) {
  SiteFolder site(kContent);
  GInputStream* stream = site.open();
  Ballast ballast(3 * kServingMemoryBudget);
  GCancellable* cancellable = g_cancellable_new();
  Reader reader(stream, cancellable);
  run_main_loop([] { return false; }, 50);
  g_cancellable_cancel(cancellable);
  ASSERT_TRUE(run_main_loop([&] { return reader.done; }, 30000));
  ASSERT_NE(reader.error, nullptr);
  EXPECT_TRUE(g_error_matches(reader.error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  g_object_unref(cancellable);
}

TEST(SiteBodyStream, MemoryThatNeverFallsDoesNotStopTheSiteForGood) {
  SiteFolder site(kContent);
  GInputStream* stream = site.open();
  Ballast ballast(3 * kServingMemoryBudget);  // held to the end: it is not the queue's
  Reader reader(stream);
  ASSERT_TRUE(run_main_loop([&] { return reader.done; }, 30000));
  EXPECT_EQ(reader.error, nullptr);
  EXPECT_TRUE(reader.bytes == kContent);
}

}  // namespace
