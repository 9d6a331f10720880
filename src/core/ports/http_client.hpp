#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace vantor {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpResponse {
  int status = 0;
  std::string body;
};

// An HTTP(S) client for the identity provider. Each call is one whole exchange bounded
// by `limit` (connecting, sending and reading together); any status counts as an answer,
// and transport failures, the time limit or an over-long body are errors.
//
// Threads: any; calls block and must not run on the UI thread.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Result<HttpResponse> get(const std::string& url, const std::vector<HttpHeader>& headers,
                                   std::chrono::milliseconds limit) = 0;
  // Sends `form` (already application/x-www-form-urlencoded) with that content type.
  virtual Result<HttpResponse> post_form(const std::string& url, const std::string& form,
                                         const std::vector<HttpHeader>& headers,
                                         std::chrono::milliseconds limit) = 0;
};

}  // namespace vantor
