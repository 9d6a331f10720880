#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <system_error>

#include "core/ports/bytes.hpp"

namespace vantor {

// Where the answer of a call whose body is written by the web process goes: once the
// call's message has been answered with the write request, the rest travels over the
// write channel (see ipc_protocol.hpp).
//
// Threads: any.
class BodyChannel {
 public:
  BodyChannel() = default;
  BodyChannel(const BodyChannel&) = delete;
  BodyChannel& operator=(const BodyChannel&) = delete;
  ~BodyChannel();

  // Takes `fd`, our end of the write channel.
  void adopt(int fd);
  // Whether the write request went out, so the message's reply is spent.
  bool in_use() const;
  // Sends the answer ('j' JSON text or 'e' failure text) and closes our end. A peer
  // that is gone loses it; nobody is left to read it.
  void send_answer(char kind, std::string_view text);

  // Waits until the writer reports how many bytes it wrote; nothing when it closed its
  // end or died first.
  std::expected<std::uint64_t, std::error_code> wait_for_report();

 private:
  mutable std::mutex mutex_;
  int fd_ = -1;
};

// A body that stays in the page's buffer until the shell has made the file it goes to:
// write_into hands a pipe's write end and the write channel to the web process, which
// writes the bytes from the page's buffer into the pipe; the caller's thread splices them
// from the pipe into the file (the bytes never cross user space here) and then checks that
// the file holds exactly the announced count and the writer reported just that. The web
// process, which parses untrusted documents, never holds a descriptor of the user's file.
//
// Threads: write_into blocks its caller (a worker) until the writer reports or is gone.
class RemoteBody final : public Bytes {
 public:
  // Hands the two descriptors (both owned by the callee from then on, even on failure,
  // and closed on this side once sent: the pipe ends only when every write end is closed)
  // to the writer; false when they cannot be sent.
  using HandOver = std::function<bool(int pipe, int channel)>;

  RemoteBody(std::uint64_t size, std::shared_ptr<BodyChannel> channel, HandOver hand_over);

  std::uint64_t size() const override { return size_; }
  // The bytes are not here: always empty.
  std::span<const std::byte> view() const override { return {}; }
  std::error_code write_into(OutputFile& out) const override;

 private:
  std::uint64_t size_;
  std::shared_ptr<BodyChannel> channel_;
  HandOver hand_over_;
};

}  // namespace vantor
