/*
 * Runs a GET or form POST as one blocking exchange and returns the status with the whole body in
 * memory. Both public methods differ only in the form they pass; the shared helper opens a
 * transfer, which returns once the answer's head is in, then reads until an empty piece. A failure
 * midway discards the bytes gathered so far.
 */
#include "platform/windows/network/winhttp_http_client.hpp"

#include <optional>

#include "core/app_identity.hpp"
#include "platform/windows/network/winhttp_transfer.hpp"

namespace vantor {

namespace {

// Counted after decompression, so a small compressed answer can still exceed it.
constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

Result<HttpResponse> exchange(const std::string& url, const std::optional<std::string>& form,
                              const std::vector<HttpHeader>& headers,
                              std::chrono::milliseconds limit) {
  WinHttpRequest request;
  // An empty form still means POST; only nullopt gives GET.
  request.method = form ? "POST" : "GET";
  request.url = url;
  for (const auto& header : headers)
    request.headers.emplace_back(header.name, header.value);
  if (form)
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.user_agent = std::string(kProductName) + "/" + std::string(kAppVersion);
  request.body = form;
  request.decompress = true;
  request.limit = limit;

  auto transfer = WinHttpTransfer::open(request);
  if (!transfer)
    return std::unexpected(transfer.error());
  std::string body;
  for (;;) {
    const auto piece = transfer->read_some();
    if (!piece)
      return std::unexpected(piece.error());
    if (piece->empty())
      break;
    // Checked before appending: with 1,048,000 bytes held, a piece of 576 fits and 577 fails.
    if (body.size() + piece->size() > kMaxBodyBytes)
      return fail("answer too long");
    // Copied now because the next read reuses the piece's buffer.
    body.append(reinterpret_cast<const char*>(piece->data()), piece->size());
  }
  // An error status such as 404 is returned as a response too.
  return HttpResponse{transfer->status(), std::move(body)};
}

}  // namespace

Result<HttpResponse> WinHttpClient::get(const std::string& url,
                                        const std::vector<HttpHeader>& headers,
                                        std::chrono::milliseconds limit) {
  return exchange(url, std::nullopt, headers, limit);
}

Result<HttpResponse> WinHttpClient::post_form(const std::string& url, const std::string& form,
                                              const std::vector<HttpHeader>& headers,
                                              std::chrono::milliseconds limit) {
  return exchange(url, form, headers, limit);
}

}  // namespace vantor
