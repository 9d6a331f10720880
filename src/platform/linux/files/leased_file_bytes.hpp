#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "core/ports/bytes.hpp"

namespace vantor {

class MemfdBytes;

// What a change to a file's bytes always moves: its change time, to the nanosecond, and its
// size. Compared, never interpreted.
struct FileStamp {
  std::uint64_t changed_ns = 0;
  std::uint64_t size = 0;
  bool operator==(const FileStamp&) const = default;
};

// The bytes of a file as they were when it was opened, kept without copying them. A read
// lease makes the kernel hold back anyone who opens the file for writing or truncates it
// until we let go, and tell us; only then are the bytes copied into a sealed memfd, and the
// lease let go. So a large document costs no memory and no copy in this process unless
// somebody changes it before the page has read it.
//
// The file's own descriptor never leaves this process: the page gets the bytes through a
// pipe (write_to). While that runs a writer is held; the kernel lets it through after
// /proc/sys/fs/lease-break-time (45 s) anyway, which the stamp check after each read of
// the file notices, so such bytes are reported as lost, never passed on as the file.
//
// Threads: any. Breaks are handled on a thread of their own.
class LeasedFileBytes final : public Bytes {
 public:
  // Takes `fd`, open read-only on a regular file, when a lease can be had; otherwise
  // (somebody has the file open for writing, its file system has no leases, it is another
  // user's) returns null and leaves `fd` to the caller, who copies instead.
  static std::shared_ptr<LeasedFileBytes> take(int fd);

  ~LeasedFileBytes() override;
  LeasedFileBytes(const LeasedFileBytes&) = delete;
  LeasedFileBytes& operator=(const LeasedFileBytes&) = delete;

  std::uint64_t size() const override { return stamp_.size; }
  // The bytes of a copy made now (the file is not mapped: a mapping would change with it);
  // throws std::system_error when the copy fails.
  std::span<const std::byte> view() const override;
  // The copy's descriptor once a change made one; -1 before, and when the bytes were lost.
  int native_handle() const override;

  // Writes every byte into `out` (a pipe, say), in order; false when the bytes were lost
  // or `out` failed. A break meanwhile waits until it is done. Blocks the calling thread.
  bool write_to(int out) const;

  // Someone is about to change the file: copy it and let go. False, having done nothing,
  // while the file is being read (streamed, copied): the caller tries again later; a
  // stream holds the writer until it ends, and its end lets go of the file.
  bool try_break() const;

  struct Private;
  LeasedFileBytes(Private, int fd, FileStamp stamp);

 private:
  // The copy, made once; null when it failed. Called with copying_ held.
  std::shared_ptr<const MemfdBytes> snapshot_locked() const;

  int fd_;  // -1 only when take() gave the descriptor back; written under both locks
  const FileStamp stamp_;
  // Held while the file is read: by a copy, by write_to. A break waits for it.
  mutable std::mutex copying_;
  mutable std::mutex state_;
  mutable bool copied_ = false;                     // under state_
  mutable std::shared_ptr<const MemfdBytes> copy_;  // under state_
};

// Writes `bytes` into `out`, the write end of a pipe, on a thread of its own; then one byte
// `intact` when they were the file as opened, and closes `out`. The reader knows the count,
// so bytes that end early or without the byte are lost.
void stream_in_background(std::shared_ptr<const LeasedFileBytes> bytes, int out, char intact);

}  // namespace vantor
