#include "platform/linux/network/curl_fetcher.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include "platform/linux/files/posix_file_system.hpp"
#include "platform/linux/network/curl_transfer.hpp"

namespace vantor::linux_edition {
namespace {

struct Transfer {
  CURL* curl = nullptr;
  std::uint64_t max_bytes = 0;
  const HttpChunkCallback* on_chunk = nullptr;
  // A package is up to 1 GiB: a vector growing towards that would hold half as much again
  // while it moves its bytes to a bigger buffer. A growing memfd never moves them.
  GrowingMemfd body;
  bool too_long = false;
  std::error_code store_error;
};

std::optional<std::uint64_t> declared_length(CURL* curl) {
  curl_off_t declared = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  return declared >= 0 ? std::optional<std::uint64_t>(declared) : std::nullopt;
}

std::size_t receive(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // An announced length over the cap ends the transfer before a byte of it is held.
  const auto declared = declared_length(transfer.curl);
  if ((declared && *declared > transfer.max_bytes) ||
      transfer.body.size() + length > transfer.max_bytes) {
    transfer.too_long = true;
    return 0;  // ends the transfer with a write error
  }
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  if (auto error = transfer.body.append(std::span(bytes, length))) {
    transfer.store_error = error;
    return 0;
  }
  if (transfer.on_chunk != nullptr && *transfer.on_chunk)
    (*transfer.on_chunk)(length, declared);
  return length;
}

}  // namespace

Result<HttpBody> CurlFetcher::fetch(const HttpFetch& request, const HttpChunkCallback& on_chunk) {
  auto body = GrowingMemfd::create();
  if (!body)
    return fail("cannot make room for the answer", body.error());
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
  Transfer transfer{curl, request.max_bytes, &on_chunk, std::move(*body), false, {}};
  // What was asked for over https stays on https: a redirect to plain http would let
  // anyone on the way answer in the release service's name.
  const bool secure = request.url.starts_with("https:");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  if (!certificate_authorities_.empty())
    curl_easy_setopt(curl, CURLOPT_CAINFO, certificate_authorities_.c_str());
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
  if (transfer.store_error)
    return fail("cannot hold the answer", transfer.store_error);
  if (!status)
    return std::unexpected(status.error());
  auto bytes = transfer.body.finish();
  if (!bytes)
    return fail("cannot hold the answer", bytes.error());
  return HttpBody{*status, std::move(*bytes)};
}

}  // namespace vantor::linux_edition
