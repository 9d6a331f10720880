#include "platform/windows/webview/upload_body.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "core/ports/file_system.hpp"

namespace vantor::windows_edition {
namespace {

std::error_code io_error() {
  return std::make_error_code(std::errc::io_error);
}

// One piece of the body, handed to the file as the core's bytes.
class PieceBytes final : public Bytes {
 public:
  explicit PieceBytes(std::span<const std::byte> piece) : piece_(piece) {}
  std::uint64_t size() const override { return piece_.size(); }
  std::span<const std::byte> view() const override { return piece_; }

 private:
  std::span<const std::byte> piece_;
};

TicketResponse answer(int status) {
  return TicketResponse{status, {{"Cache-Control", "no-store"}}, nullptr};
}

// Reads up to `into.size()` bytes, as many as the stream gives before it ends: a stream
// fed from the network may answer a Read with fewer bytes than asked and more later.
std::expected<std::size_t, std::error_code> read_some(IStream& stream, std::span<std::byte> into) {
  ULONG got = 0;
  const HRESULT result = stream.Read(into.data(), static_cast<ULONG>(into.size()), &got);
  if (FAILED(result))
    return std::unexpected(io_error());
  return std::min<std::size_t>(got, into.size());
}

// Why moving a body failed: the page's request (wrong count, unreadable) or the file.
struct MoveFailure {
  std::error_code error;
  bool page_at_fault = true;
};

// Moves exactly `size` bytes from the request into the file and makes sure none follow.
std::optional<MoveFailure> move_body(IStream& content, std::uint64_t size, OutputFile& out) {
  const auto buffer_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kUploadPiece));
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(std::max<std::size_t>(buffer_size, 1));
  std::uint64_t moved = 0;
  while (moved < size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - moved, buffer_size));
    auto got = read_some(content, std::span(buffer.get(), want));
    if (!got)
      return MoveFailure{got.error()};
    if (*got == 0)
      return MoveFailure{io_error()};  // the page sent fewer bytes than it announced
    if (auto error = out.write_all(PieceBytes(std::span(buffer.get(), *got))))
      return MoveFailure{error, false};
    moved += *got;
  }
  std::byte extra{};
  auto more = read_some(content, std::span(&extra, 1));
  if (!more)
    return MoveFailure{more.error()};
  if (*more != 0)
    return MoveFailure{io_error()};  // more than announced: the file would not be the page's
  return std::nullopt;
}

}  // namespace

UploadBody::UploadBody(std::uint64_t size, Ask ask, std::chrono::milliseconds arrival_limit)
    : size_(size), ask_(std::move(ask)), arrival_limit_(arrival_limit) {}

std::error_code UploadBody::write_into(OutputFile& out) const {
  // Nothing to fetch: the page is not even asked.
  if (size_ == 0)
    return {};
  std::shared_ptr<UploadSlot> slot = ask_ ? ask_() : nullptr;
  if (!slot)
    return io_error();
  std::optional<UploadArrival> arrival = slot->wait(arrival_limit_);
  if (!arrival)
    return std::make_error_code(std::errc::timed_out);
  if (arrival->declared_length && *arrival->declared_length != size_) {
    arrival->respond(answer(400));
    return io_error();
  }
  if (!arrival->content) {
    arrival->respond(answer(400));
    return io_error();
  }
  const auto failure = move_body(*arrival->content.Get(), size_, out);
  arrival->respond(answer(!failure ? 204 : failure->page_at_fault ? 400 : 500));
  return failure ? failure->error : std::error_code();
}

}  // namespace vantor::windows_edition
