/*
 * Performs blocking HTTP requests with libcurl. Both public request methods go through exchange,
 * which opens a fresh easy handle for each call, so no connection or cookie carries over to the
 * next. While the transfer runs, collect gathers the answer in a Body; the caller gets a status
 * with that text, or a failure.
 */
#include "platform/linux/curl_http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "core/app_identity.hpp"

namespace vantor::linux_edition {

namespace {

constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

struct Body {
  std::string text;
  bool too_long = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto& body = *static_cast<Body*>(user);
  const std::size_t bytes = size * count;
  // With 1048000 bytes held, a chunk of 576 still fits and one of 577 ends the transfer.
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
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(),
                                                                   &curl_easy_cleanup);
  if (!handle)
    return fail("curl_easy_init failed");
  CURL* curl = handle.get();

  curl_slist* list = nullptr;
  // curl_slist_append copies the text, so the temporary string may die at once.
  for (const auto& header : headers)
    list = curl_slist_append(list, (header.name + ": " + header.value).c_str());
  if (form)
    list = curl_slist_append(list, "Content-Type: application/x-www-form-urlencoded");
  // libcurl keeps only a pointer to the list, so it has to outlive the transfer.
  const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(
      list, &curl_slist_free_all);

  Body body;
  const std::string agent = std::string(kProductName) + "/" + std::string(kAppVersion);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Covers the whole transfer, connecting included; libcurl takes 0 as no limit.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  if (form) {
    // The explicit size lets a form holding zero bytes go out whole. POSTFIELDS makes the request
    // a POST and is not copied, so form must stay alive until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(form->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form->c_str());
  }

  const CURLcode result = curl_easy_perform(curl);
  // Comes before the result check, because a refusal by collect also shows up there, as a general
  // write error.
  if (body.too_long)
    return fail("answer too long");
  if (result != CURLE_OK)
    return fail(curl_easy_strerror(result));
  // A 404 or 500 arrives here as an ordinary answer, and so does a 302, since redirects are not
  // followed.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return HttpResponse{static_cast<int>(status), std::move(body.text)};
}

}  // namespace

CurlHttpClient::CurlHttpClient() {
  // libcurl counts these calls, so each needs its matching cleanup in the destructor.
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
