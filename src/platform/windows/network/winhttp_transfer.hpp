#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace vantor {

// What one exchange asks of WinHTTP.
struct WinHttpRequest {
  std::string method = "GET";
  std::string url;  // http or https only
  // Sent as given; a "User-Agent" among them replaces `user_agent`.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user_agent;
  std::optional<std::string> body;  // sent as it is (a form)
  bool follow_redirects = false;    // at most five, http and https only
  bool decompress = false;          // ask for gzip and deflate and undo them
  // The whole exchange, from connecting to the body's last byte, when limited.
  std::optional<std::chrono::milliseconds> limit;
  // How long the peer may send nothing at all, when limited.
  std::optional<std::chrono::milliseconds> stall_limit;
};

// One WinHTTP exchange as the shell makes them: http and https only, TLS verified by the
// system's certificate store (no certificate error is ever ignored), no cookies and no
// Windows logon sent anywhere. WinHTTP runs asynchronously underneath so that the caller's
// limits hold whatever the peer does: every step is waited for at most until the whole
// exchange's deadline or the stall limit, and an abandoned step finishes on WinHTTP's own
// thread against state that outlives this object.
//
// Threads: one transfer per thread at a time; any thread but the UI thread (it blocks).
class WinHttpTransfer {
 public:
  // Connects, sends the request and reads the answer's head.
  static Result<WinHttpTransfer> open(const WinHttpRequest& request);

  WinHttpTransfer(WinHttpTransfer&&) noexcept;
  WinHttpTransfer& operator=(WinHttpTransfer&&) noexcept;
  ~WinHttpTransfer();

  int status() const { return status_; }
  // The body's length as the server declared it; nothing when it did not, or when the body
  // is compressed (the declared length then counts the compressed bytes).
  std::optional<std::uint64_t> declared_length() const { return declared_; }

  // The next piece of the body, valid until the next call; empty at the body's end. A body
  // that ends before its declared length is a failure.
  Result<std::span<const std::byte>> read_some();

 private:
  struct Exchange;
  WinHttpTransfer() = default;

  std::shared_ptr<Exchange> exchange_;
  int status_ = 0;
  std::optional<std::uint64_t> declared_;
  std::uint64_t received_ = 0;
  bool ended_ = false;
};

}  // namespace vantor
