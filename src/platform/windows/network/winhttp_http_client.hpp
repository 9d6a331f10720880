#pragma once

#include "core/ports/http_client.hpp"

namespace vantor {

// The identity provider's HTTP(S) client on WinHTTP, with the system's certificate store.
// No redirects are followed and only http and https are spoken; answers longer than 1 MiB
// are refused, since no provider document comes near that. The whole exchange, connecting
// included, ends at the caller's limit.
//
// Threads: any but the UI thread; each call is its own WinHTTP session.
class WinHttpClient final : public HttpClient {
 public:
  Result<HttpResponse> get(const std::string& url, const std::vector<HttpHeader>& headers,
                           std::chrono::milliseconds limit) override;
  Result<HttpResponse> post_form(const std::string& url, const std::string& form,
                                 const std::vector<HttpHeader>& headers,
                                 std::chrono::milliseconds limit) override;
};

}  // namespace vantor
