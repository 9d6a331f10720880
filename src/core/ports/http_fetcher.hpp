#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ports/bytes.hpp"
#include "core/result.hpp"

namespace vantor {

struct HttpFetch {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t max_bytes = 0;  // a longer body fails the fetch
  // The whole exchange, when limited; and how long the peer may send nothing at all.
  std::optional<std::chrono::milliseconds> limit;
  std::chrono::milliseconds stall_limit = std::chrono::seconds(30);
};

struct HttpBody {
  int status = 0;
  SharedBytes body;
};

// Called for every chunk of the body as it arrives: its length, and the length the
// server declared for the whole body when it did.
using HttpChunkCallback =
    std::function<void(std::uint64_t length, std::optional<std::uint64_t> declared)>;

// GET over HTTP(S) with the body streamed into memory. Any status is an answer; transport
// failures, the limits and an over-long body are errors.
//
// Threads: any but the UI thread; blocks.
class HttpFetcher {
 public:
  virtual ~HttpFetcher() = default;
  virtual Result<HttpBody> fetch(const HttpFetch& request, const HttpChunkCallback& on_chunk) = 0;
};

// Puts a verified package in place of the running version, and starts the new one.
//
// Threads: install on any but the UI thread; restart from any thread.
class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  // `version` names the new version's folder.
  virtual Result<void> install(const std::string& version, const Bytes& package) = 0;
  // Closes the program as the end of a session does and starts the installed version.
  virtual void restart() = 0;
};

}  // namespace vantor
