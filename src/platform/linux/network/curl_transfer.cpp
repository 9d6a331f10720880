/*
 * Wraps one libcurl handle and its header list: opening sets the common options, headers are then
 * gathered, and performing attaches them and blocks until the exchange ends.
 */
#include "platform/linux/network/curl_transfer.hpp"

namespace vantor::linux_edition {

Result<CurlTransfer> CurlTransfer::open(const std::string& url) {
  CurlTransfer transfer;
  transfer.handle_.reset(curl_easy_init());
  if (!transfer.handle_)
    return fail("curl_easy_init failed");
  CURL* curl = transfer.handle_.get();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  return transfer;
}

void CurlTransfer::add_header(const std::string& name, const std::string& value) {
  // Appending to a non-empty list returns the same head, so the old pointer is released before the
  // reset, which would otherwise free the list just extended.
  curl_slist* list = curl_slist_append(headers_.get(), (name + ": " + value).c_str());
  if (list == nullptr)
    return;  // out of memory: libcurl kept the list as it was
  (void)headers_.release();
  headers_.reset(list);
}

Result<int> CurlTransfer::perform() {
  // Attached only now, because the first append changes the head from null.
  curl_easy_setopt(handle_.get(), CURLOPT_HTTPHEADER, headers_.get());
  const CURLcode result = curl_easy_perform(handle_.get());
  if (result != CURLE_OK)
    return fail(curl_easy_strerror(result));
  long status = 0;
  curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
  return static_cast<int>(status);
}

}  // namespace vantor::linux_edition
