/*
 * Turns a GET or a form POST into one blocking libcurl exchange on a fresh transfer, so calls
 * share no handle or buffer. Both methods go through one helper that sets the options, runs the
 * transfer and gathers the body in memory. The client object itself only keeps libcurl's global
 * setup alive.
 */
#include "platform/linux/network/curl_http_client.hpp"

#include <optional>

#include "core/app_identity.hpp"
#include "platform/linux/network/curl_transfer.hpp"

namespace vantor::linux_edition {

namespace {

constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

struct Body {
  std::string text;
  bool too_long = false;
};

// The cap is tested before appending, so the text never exceeds it: with 1,048,000 bytes held, a
// piece of 1,000 would make 1,049,000, over 1,048,576, and is refused whole.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto& body = *static_cast<Body*>(user);
  const std::size_t bytes = size * count;
  if (body.text.size() + bytes > kMaxBodyBytes) {
    body.too_long = true;
    return 0;  // ends the transfer with a write error
  }
  body.text.append(data, bytes);
  return bytes;
}

Result<HttpResponse> exchange(const std::string& url, const std::optional<std::string>& form,
                              const std::vector<HttpHeader>& headers,
                              std::chrono::milliseconds limit) {
  auto opened = CurlTransfer::open(url);
  if (!opened)
    return std::unexpected(opened.error());
  CurlTransfer& transfer = *opened;
  CURL* curl = transfer.handle();

  for (const auto& header : headers)
    transfer.add_header(header.name, header.value);
  if (form)
    transfer.add_header("Content-Type", "application/x-www-form-urlencoded");

  Body body;
  const std::string agent = std::string(kProductName) + "/" + std::string(kAppVersion);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (form) {
    // libcurl keeps only a pointer to the form, so the string must outlive the transfer; the
    // explicit size lets it contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form->c_str());
  }

  const auto status = transfer.perform();
  // Tested before the status: the refused piece also fails the transfer, and libcurl's write error
  // would hide the reason.
  if (body.too_long)
    return fail("answer too long");
  if (!status)
    return std::unexpected(status.error());
  // An HTTP error such as 404 is an ordinary answer here, so callers must check the status.
  return HttpResponse{*status, std::move(body.text)};
}

}  // namespace

CurlHttpClient::CurlHttpClient() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

CurlHttpClient::~CurlHttpClient() {
  curl_global_cleanup();
}

Result<HttpResponse> CurlHttpClient::get(const std::string& url,
                                         const std::vector<HttpHeader>& headers,
                                         std::chrono::milliseconds limit) {
  return exchange(url, std::nullopt, headers, limit);
}

Result<HttpResponse> CurlHttpClient::post_form(const std::string& url, const std::string& form,
                                               const std::vector<HttpHeader>& headers,
                                               std::chrono::milliseconds limit) {
  return exchange(url, form, headers, limit);
}

}  // namespace vantor::linux_edition
