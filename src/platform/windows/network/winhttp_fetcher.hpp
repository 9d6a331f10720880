#pragma once

#include "core/ports/http_fetcher.hpp"

namespace vantor {

// HttpFetcher over WinHTTP: http and https only, at most five redirects, the body streamed
// into memory up to the request's cap, a peer that sends nothing for the stall limit given
// up. A body whose length the server announced (within the cap) goes straight into one
// buffer of that size; one of unknown length is kept in pieces and joined once at the end,
// so a large package never sits in memory one and a half times over while a buffer grows.
//
// Threads: any but the UI thread; each call is its own WinHTTP session.
class WinHttpFetcher final : public HttpFetcher {
 public:
  Result<HttpBody> fetch(const HttpFetch& request, const HttpChunkCallback& on_chunk) override;
};

}  // namespace vantor
