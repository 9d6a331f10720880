#pragma once

#include "core/ports/http_fetcher.hpp"

namespace vantor::linux_edition {

// HttpFetcher over libcurl: http and https only, a few redirects (from https only to https),
// the body streamed into a memfd up to the request's cap (an announced length over the cap
// fails before a byte is held), a peer that sends nothing for the stall limit given up.
//
// Threads: any but the UI thread; each call has its own handle.
class CurlFetcher final : public HttpFetcher {
 public:
  Result<HttpBody> fetch(const HttpFetch& request, const HttpChunkCallback& on_chunk) override;
};

}  // namespace vantor::linux_edition
