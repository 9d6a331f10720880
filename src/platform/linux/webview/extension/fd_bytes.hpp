#pragma once

// Raw bytes across the process boundary as file descriptors: writes of the bodies the page
// sends into the pipe the shell reads them from, and positioned reads of the bytes the
// shell answers with. POSIX only, so it can be exercised without a web process.

#include <cstddef>
#include <cstdint>

namespace vantor::web_extension {

// Owns one file descriptor and closes it exactly once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes data[0, size) to fd (a pipe, as a rule) in order. False when a write fails; a reader
// that is gone fails it with EPIPE instead of raising SIGPIPE. Copies on the calling thread:
// callers copying from engine memory must be on the engine's thread.
bool write_exact(int fd, const std::uint8_t* data, std::size_t size);

enum class Spliced { done, failed, refused };

// Hands data[0, size) to the pipe by reference instead of copying it: the pipe holds the memory's
// pages until its reader has taken them, so the memory must keep these bytes until then (the
// caller's to ensure). `refused` when the call is not allowed here or fd is no pipe, before
// anything went in; `failed` when the pipe broke part way, without SIGPIPE, like write_exact.
Spliced vmsplice_exact(int pipe, const std::uint8_t* data, std::size_t size);

// Reads exactly size bytes from offset 0 of fd into dst with positioned reads, so the fd's
// file offset is neither used nor changed. False when the file ends early or a read fails.
bool read_exact_at_start(int fd, std::uint8_t* dst, std::uint64_t size);

// Reads exactly size bytes from the stream fd (a pipe) into dst, then requires the one byte
// `mark` and the stream's end. False otherwise: bytes that came short, long or unmarked.
bool read_exact_marked(int fd, std::uint8_t* dst, std::uint64_t size, char mark);

}  // namespace vantor::web_extension
