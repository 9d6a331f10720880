#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/ports/bytes.hpp"
#include "core/result.hpp"

namespace vantor {

// One release as the release service describes it.
struct Release {
  std::string version;
  std::string notes;      // as sent: plain text or simple HTML
  std::string url;        // the package
  std::string signature;  // the package's detached signature
};

// Called for every chunk of a download: its length, and the length the server declared
// for the whole body when it did.
using DownloadProgress =
    std::function<void(std::uint64_t chunk_length, std::optional<std::uint64_t> declared_length)>;

// The signature-verifying updater: finds releases, fetches and verifies packages,
// installs them and restarts the program. Failures carry the text that the update log
// records.
//
// Threads: any thread but the UI thread; every call blocks until it is done.
class Updater {
 public:
  virtual ~Updater() = default;
  // Nothing when the service offers nothing newer than the running version.
  virtual Result<std::optional<Release>> check(const std::string& url, const std::string& pubkey,
                                               std::optional<std::chrono::milliseconds> limit) = 0;
  // The package's bytes, verified against `pubkey`.
  virtual Result<SharedBytes> download(const Release& release, const std::string& pubkey,
                                       const DownloadProgress& progress) = 0;
  virtual Result<void> install(const Release& release, const Bytes& package) = 0;
  // Ends this process and starts the installed version.
  virtual void restart() = 0;
};

}  // namespace vantor
