#pragma once

#include "core/ports/http_client.hpp"

namespace vantor::linux_edition {

// The identity provider's HTTP(S) client on libcurl, with the system's certificate
// authorities. No redirects are followed and only http and https are spoken; answers
// longer than 1 MiB are refused, since no provider document comes near that.
//
// Threads: construct on the main thread before any other thread uses curl; then any.
class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient();
  ~CurlHttpClient() override;
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  Result<HttpResponse> get(const std::string& url, const std::vector<HttpHeader>& headers,
                           std::chrono::milliseconds limit) override;
  Result<HttpResponse> post_form(const std::string& url, const std::string& form,
                                 const std::vector<HttpHeader>& headers,
                                 std::chrono::milliseconds limit) override;
};

}  // namespace vantor::linux_edition
