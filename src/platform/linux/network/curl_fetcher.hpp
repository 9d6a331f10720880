#pragma once

#include <string>
#include <utility>

#include "core/ports/http_fetcher.hpp"

namespace vantor::linux_edition {

// HttpFetcher over libcurl: http and https only, a few redirects (from https only to https),
// the body streamed into a memfd up to the request's cap (an announced length over the cap
// fails before a byte is held), a peer that sends nothing for the stall limit given up.
//
// Threads: any but the UI thread; each call has its own handle.
class CurlFetcher final : public HttpFetcher {
 public:
  // `certificate_authorities`: a file of the authorities to trust instead of the system's
  // (for tests with a server of their own); empty for the system's.
  explicit CurlFetcher(std::string certificate_authorities = {})
      : certificate_authorities_(std::move(certificate_authorities)) {}

  Result<HttpBody> fetch(const HttpFetch& request, const HttpChunkCallback& on_chunk) override;

 private:
  std::string certificate_authorities_;
};

}  // namespace vantor::linux_edition
