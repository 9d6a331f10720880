#include "platform/linux/files/leased_file_bytes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/linux/files/posix_file_system.hpp"

namespace vantor {
namespace {

// Only a stray signal could reach it (breaks are addressed to the breaks thread, which
// holds them back and reads them from a descriptor): then it does nothing, rather than end
// the process as a real-time signal's default would.
void ignore_lease_signal(int) {}

// The kernel tells a lease holder of a break by a signal. A real-time one, so that breaks of
// several files queue instead of merging and each names its descriptor. The first one nobody
// handles yet is taken.
int free_realtime_signal() {
  for (int signal = SIGRTMIN + 2; signal <= SIGRTMAX; ++signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        (current.sa_flags & SA_SIGINFO) == 0)
      return signal;
  }
  return -1;
}

// Every leased file of the process, by descriptor, and the thread that handles their breaks.
// Copies are made there, never on the thread that is being held (which may be this process's
// own, opening the file for writing). The signals are addressed to that thread and read from
// a signalfd there: a handler would run on whatever thread the kernel picks, and a thread
// stuck in the very open that caused the break may not get to run it.
class LeaseBreaks {
 public:
  // Null when breaks cannot be heard (no signal, descriptor or thread): nothing is leased.
  static LeaseBreaks* instance() {
    // Made once and kept for the life of the process: a break may come at any time.
    static LeaseBreaks* const breaks = make();
    return breaks;
  }

  int signal() const { return signal_; }
  // The thread the kernel is to tell.
  pid_t thread() const { return thread_.load(); }

  void add(int fd, std::weak_ptr<const LeasedFileBytes> bytes) {
    std::lock_guard lock(mutex_);
    leases_[fd] = std::move(bytes);
  }

  void remove(int fd) {
    std::lock_guard lock(mutex_);
    leases_.erase(fd);
  }

 private:
  explicit LeaseBreaks(int signal) : signal_(signal) {}

  static LeaseBreaks* make() {
    const int signal = free_realtime_signal();
    if (signal < 0)
      return nullptr;
    struct sigaction action {};
    action.sa_handler = ignore_lease_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(signal, &action, nullptr) != 0)
      return nullptr;
    auto* breaks = new LeaseBreaks(signal);
    std::promise<bool> listening;
    auto listens = listening.get_future();
    try {
      // The thread keeps the promise: it is still inside set_value when this one wakes.
      std::thread([breaks, listening = std::move(listening)]() mutable {
        sigset_t held;
        sigemptyset(&held);
        sigaddset(&held, breaks->signal_);
        // What the kernel sends instead when the queue of real-time signals is full; its
        // default would end the process. Held here, it stays pending and harmless.
        sigaddset(&held, SIGIO);
        pthread_sigmask(SIG_BLOCK, &held, nullptr);
        sigdelset(&held, SIGIO);
        const int notes = ::signalfd(-1, &held, SFD_CLOEXEC);
        breaks->thread_.store(static_cast<pid_t>(::gettid()));
        listening.set_value(notes >= 0);
        if (notes >= 0)
          breaks->run(notes);
      }).detach();
    } catch (const std::system_error&) {
      return nullptr;  // the object stays unused; this happens once at most
    }
    return listens.get() ? breaks : nullptr;
  }

  void run(int notes) {
    // Breaks whose file is being read (streamed or copied) wait here for their turn, each
    // on its own: a stream the page reads slowly keeps its own file's writer waiting, and
    // nobody else's.
    std::vector<std::weak_ptr<const LeasedFileBytes>> waiting;
    for (;;) {
      pollfd note{notes, POLLIN, 0};
      const int ready = ::poll(&note, 1, waiting.empty() ? -1 : kRetryMs);
      if (ready < 0 && errno != EINTR)
        return;
      if (ready > 0) {
        signalfd_siginfo info{};
        const ssize_t n = ::read(notes, &info, sizeof info);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
          continue;
        if (n != static_cast<ssize_t>(sizeof info))
          return;
        std::lock_guard lock(mutex_);
        if (auto it = leases_.find(static_cast<int>(info.ssi_fd)); it != leases_.end())
          waiting.push_back(it->second);
      }
      std::erase_if(waiting, [](const std::weak_ptr<const LeasedFileBytes>& weak) {
        auto bytes = weak.lock();
        return !bytes || bytes->try_break();
      });
    }
  }

  static constexpr int kRetryMs = 20;

  const int signal_;
  std::atomic<pid_t> thread_{0};
  std::mutex mutex_;
  std::unordered_map<int, std::weak_ptr<const LeasedFileBytes>> leases_;
};

}  // namespace

namespace {

// The stamp of the open file `fd`; a zero stamp when it cannot be read.
FileStamp file_stamp(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return {};
  return {static_cast<std::uint64_t>(info.st_ctim.tv_sec) * 1'000'000'000U +
              static_cast<std::uint64_t>(info.st_ctim.tv_nsec),
          static_cast<std::uint64_t>(info.st_size)};
}

// Every byte, through short writes and signals.
bool write_exactly(int out, const std::byte* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(out, data, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

struct LeasedFileBytes::Private {};

LeasedFileBytes::LeasedFileBytes(Private, int fd, FileStamp stamp) : fd_(fd), stamp_(stamp) {}

std::shared_ptr<LeasedFileBytes> LeasedFileBytes::take(int fd) {
  LeaseBreaks* breaks = LeaseBreaks::instance();
  if (breaks == nullptr || ::fcntl(fd, F_SETSIG, breaks->signal()) != 0)
    return nullptr;
  // Known before the lease exists, so that a break coming at once finds the object; it is
  // tried again until the lease is checked.
  const FileStamp before = file_stamp(fd);
  auto bytes = std::make_shared<LeasedFileBytes>(Private{}, fd, before);
  breaks->add(fd, bytes);
  std::unique_lock copying(bytes->copying_);
  bool leased = ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  // The lease names the calling thread as the one to tell, and a worker thread may be gone
  // when the break comes: the signal would go nowhere. The breaks thread is told instead.
  const f_owner_ex teller{F_OWNER_TID, breaks->thread()};
  leased = leased && ::fcntl(fd, F_SETOWN_EX, &teller) == 0;
  // What the lease now guards is what was looked at: nothing changed in between.
  if (!leased || before.changed_ns == 0 || file_stamp(fd) != before) {
    if (leased)
      ::fcntl(fd, F_SETLEASE, F_UNLCK);
    breaks->remove(fd);
    // The caller keeps the descriptor: the object must not close it.
    std::lock_guard lock(bytes->state_);
    bytes->fd_ = -1;
    return nullptr;
  }
  return bytes;
}

LeasedFileBytes::~LeasedFileBytes() {
  if (fd_ < 0)
    return;
  if (LeaseBreaks* breaks = LeaseBreaks::instance())
    breaks->remove(fd_);
  // Closing the file lets go of its lease.
  ::close(fd_);
}

std::shared_ptr<const MemfdBytes> LeasedFileBytes::snapshot_locked() const {
  {
    std::lock_guard lock(state_);
    if (copied_ || fd_ < 0)
      return copy_;
  }
  auto copy = memfd_bytes_of_file(fd_, stamp_.size);
  std::shared_ptr<const MemfdBytes> made;
  // The kernel lets a held writer through after its break time even if we still hold on:
  // a copy that took longer than that may hold some of the writer's bytes, and is no copy.
  if (copy && (*copy)->size() == stamp_.size && file_stamp(fd_) == stamp_)
    made = std::move(*copy);
  std::lock_guard lock(state_);
  copied_ = true;
  copy_ = made;
  // From now on the copy answers for the file, so the writer may go on.
  ::fcntl(fd_, F_SETLEASE, F_UNLCK);
  return made;
}

bool LeasedFileBytes::try_break() const {
  {
    std::lock_guard lock(state_);
    // A signal can name a descriptor number that was closed and taken again since: a lease
    // that is not breaking needs nothing.
    if (copied_ || fd_ < 0 || ::fcntl(fd_, F_GETLEASE) == F_RDLCK)
      return true;
  }
  std::unique_lock copying(copying_, std::try_to_lock);
  if (!copying.owns_lock())
    return false;
  snapshot_locked();
  return true;
}

std::span<const std::byte> LeasedFileBytes::view() const {
  std::shared_ptr<const MemfdBytes> copy;
  {
    std::lock_guard copying(copying_);
    copy = snapshot_locked();
  }
  if (!copy)
    throw std::system_error(std::make_error_code(std::errc::io_error), "copying document bytes");
  // The copy lives as long as this object: it is never replaced once made.
  return copy->view();
}

int LeasedFileBytes::native_handle() const {
  std::lock_guard lock(state_);
  return copy_ ? copy_->fd() : -1;
}

bool LeasedFileBytes::write_to(int out) const {
  std::lock_guard copying(copying_);
  int in = fd_;
  {
    std::lock_guard lock(state_);
    if (copied_) {
      if (!copy_)
        return false;
      in = copy_->fd();
    }
  }
  if (in < 0)
    return false;
  const std::uint64_t size = stamp_.size;
  // The pages of the file go into the pipe by reference, not copied here. A page in the pipe
  // is the page cache's own, though: a writer let in after we let go would change it under
  // the reader. So the last pipe-full goes as a copy: it fits only once every page before it
  // has been read out, and by then the stamp below tells whether they were still the file's.
  const int capacity = ::fcntl(out, F_GETPIPE_SZ);
  const std::uint64_t copied_tail = capacity > 0 ? std::min<std::uint64_t>(size, capacity) : size;
  std::uint64_t done = 0;
  while (done < size - copied_tail) {
    loff_t offset = static_cast<loff_t>(done);
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(size - copied_tail - done, std::uint64_t{1} << 30));
    const ssize_t moved = ::splice(in, &offset, out, nullptr, want, SPLICE_F_MORE);
    if (moved < 0 && errno == EINTR)
      continue;
    if (moved < 0 && done == 0 && (errno == EINVAL || errno == ENOSYS))
      break;  // a file system that cannot splice: everything goes as a copy
    if (moved <= 0)
      return false;
    done += static_cast<std::uint64_t>(moved);
  }
  // Small enough to stay in the processor's cache between the read and the write.
  constexpr std::size_t kPiece = std::size_t{256} << 10;
  std::vector<std::byte> piece(kPiece);
  while (done < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - done));
    const ssize_t got = ::pread(in, piece.data(), want, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    if (!write_exactly(out, piece.data(), static_cast<std::size_t>(got)))
      return false;
    done += static_cast<std::uint64_t>(got);
  }
  // Read from the file itself: only if nobody got through meanwhile was it the file as it was.
  return in != fd_ || file_stamp(fd_) == stamp_;
}

void stream_in_background(std::shared_ptr<const LeasedFileBytes> bytes, int out, char intact) {
  auto stream = [bytes = std::move(bytes), out, intact] {
    // A reader that went away fails the writes with EPIPE; the signal, directed at this
    // thread, is dropped with it.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    if (bytes->write_to(out))
      write_exactly(out, reinterpret_cast<const std::byte*>(&intact), 1);
    ::close(out);
  };
  try {
    std::thread(std::move(stream)).detach();
  } catch (const std::system_error&) {
    ::close(out);  // the reader sees the bytes end early
  }
}

}  // namespace vantor
