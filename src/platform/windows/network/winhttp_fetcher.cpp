#include "platform/windows/network/winhttp_fetcher.hpp"

#include <algorithm>
#include <vector>

#include "platform/windows/network/winhttp_transfer.hpp"

namespace vantor {

namespace {

// The size of each piece of a body of unknown length.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

// Gathers a body: into one buffer when its length is known, else into pieces.
class Body {
 public:
  explicit Body(std::optional<std::uint64_t> declared) {
    if (declared)
      pieces_.emplace_back().reserve(static_cast<std::size_t>(*declared));
  }

  std::uint64_t size() const { return size_; }

  void append(std::span<const std::byte> data) {
    size_ += data.size();
    while (!data.empty()) {
      if (pieces_.empty() || pieces_.back().size() == pieces_.back().capacity())
        pieces_.emplace_back().reserve(kPieceBytes);
      auto& piece = pieces_.back();
      const std::size_t room = piece.capacity() - piece.size();
      const std::size_t taken = std::min(room, data.size());
      piece.insert(piece.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(taken));
      data = data.subspan(taken);
    }
  }

  // The whole body in one buffer; each piece is let go as soon as it is copied, so the peak
  // is the body plus one piece.
  std::vector<std::byte> take() {
    if (pieces_.size() == 1)
      return std::move(pieces_.front());
    std::vector<std::byte> whole;
    whole.reserve(static_cast<std::size_t>(size_));
    for (auto& piece : pieces_) {
      whole.insert(whole.end(), piece.begin(), piece.end());
      piece = std::vector<std::byte>();
    }
    return whole;
  }

 private:
  std::vector<std::vector<std::byte>> pieces_;
  std::uint64_t size_ = 0;
};

}  // namespace

Result<HttpBody> WinHttpFetcher::fetch(const HttpFetch& request,
                                       const HttpChunkCallback& on_chunk) {
  WinHttpRequest exchange;
  exchange.url = request.url;
  exchange.headers = request.headers;
  exchange.follow_redirects = true;
  exchange.limit = request.limit;
  exchange.stall_limit = request.stall_limit;

  auto transfer = WinHttpTransfer::open(exchange);
  if (!transfer)
    return std::unexpected(transfer.error());
  const auto too_long = [&] {
    return fail("the answer is longer than " + std::to_string(request.max_bytes) + " bytes");
  };
  const std::optional<std::uint64_t> declared = transfer->declared_length();
  if (declared && *declared > request.max_bytes)
    return too_long();

  Body body(declared);
  for (;;) {
    const auto piece = transfer->read_some();
    if (!piece)
      return std::unexpected(piece.error());
    if (piece->empty())
      break;
    if (body.size() + piece->size() > request.max_bytes)
      return too_long();
    body.append(*piece);
    if (on_chunk)
      on_chunk(piece->size(), declared);
  }
  return HttpBody{transfer->status(), make_bytes(body.take())};
}

}  // namespace vantor
