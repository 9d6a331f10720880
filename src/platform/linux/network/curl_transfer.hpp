#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <utility>

#include "core/result.hpp"

namespace vantor::linux_edition {

// One libcurl exchange as the shell makes them: http and https only, no signals (it runs
// on worker threads), the request's headers in one list the transfer owns.
//
// Threads: one transfer per thread at a time.
class CurlTransfer {
 public:
  // Fails with "curl_easy_init failed" when libcurl cannot make a handle.
  static Result<CurlTransfer> open(const std::string& url);

  CURL* handle() const { return handle_.get(); }
  void add_header(const std::string& name, const std::string& value);
  // Each header as name and value, whatever type holds the pair.
  template <typename Headers>
  void add_headers(const Headers& headers) {
    for (const auto& [name, value] : headers)
      add_header(name, value);
  }

  // Runs the exchange; the answer's status, or libcurl's own text for what went wrong.
  Result<int> perform();

 private:
  CurlTransfer() = default;

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle_{nullptr, &curl_easy_cleanup};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_{nullptr,
                                                                       &curl_slist_free_all};
};

}  // namespace vantor::linux_edition
