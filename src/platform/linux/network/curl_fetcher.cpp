#include "platform/linux/network/curl_fetcher.hpp"

#include <algorithm>
#include <vector>

#include "platform/linux/network/curl_transfer.hpp"

namespace vantor::linux_edition {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  std::uint64_t max_bytes = 0;
  const HttpChunkCallback* on_chunk = nullptr;
  std::vector<std::byte> body;
  bool too_long = false;
};

std::size_t receive(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer.body.size() + length > transfer.max_bytes) {
    transfer.too_long = true;
    return 0;  // ends the transfer with a write error
  }
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  transfer.body.insert(transfer.body.end(), bytes, bytes + length);
  if (transfer.on_chunk != nullptr && *transfer.on_chunk) {
    curl_off_t declared = -1;
    curl_easy_getinfo(transfer.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    (*transfer.on_chunk)(length,
                         declared >= 0 ? std::optional<std::uint64_t>(declared) : std::nullopt);
  }
  return length;
}

}  // namespace

Result<HttpBody> CurlFetcher::fetch(const HttpFetch& request, const HttpChunkCallback& on_chunk) {
  auto opened = CurlTransfer::open(request.url);
  if (!opened)
    return std::unexpected(opened.error());
  CurlTransfer& exchange = *opened;
  CURL* curl = exchange.handle();

  for (const auto& [name, value] : request.headers) {
    if (name == "User-Agent")
      curl_easy_setopt(curl, CURLOPT_USERAGENT, value.c_str());  // where curl expects it
    else
      exchange.add_header(name, value);
  }
  Transfer transfer{curl, request.max_bytes, &on_chunk, {}, false};
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  if (request.limit)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit->count()));
  // A peer that stops sending would otherwise hold the caller for good.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.stall_limit.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>(request.stall_limit.count() / 1000)));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &receive);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  const auto status = exchange.perform();
  if (transfer.too_long)
    return fail("the answer is longer than " + std::to_string(request.max_bytes) + " bytes");
  if (!status)
    return std::unexpected(status.error());
  return HttpBody{*status, make_bytes(std::move(transfer.body))};
}

}  // namespace vantor::linux_edition
