#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <system_error>

#include "core/ports/bytes.hpp"
#include "platform/windows/webview/byte_tickets.hpp"

namespace vantor::windows_edition {

// How long the page has, from the shell's request, to start sending a raw body. The page's
// invoke function starts at once; a page that never does (gone without notice, hung) must
// not hold the save's worker for good.
inline constexpr std::chrono::milliseconds kUploadArrivalLimit{60'000};

// The piece a raw body is read and written in.
inline constexpr std::size_t kUploadPiece = std::size_t{1} << 20;

// A call's raw body that stays in the page until the shell has made the file it goes to.
// write_into asks the page for it (an upload ticket in a web message), waits for the page's
// POST of it to arrive, and reads the request's body piece by piece into the file on the
// calling thread, so a document is never held whole in the shell. The file must receive
// exactly the announced count: a body that ends early, or goes on past it, or whose
// Content-Length says otherwise, fails the write, and the POST is answered 400.
//
// Threads: write_into blocks its caller (a worker, never the UI thread) until the body has
// been written or given up.
class UploadBody final : public Bytes {
 public:
  // Issues the ticket and sends the request to the page; nothing when the page is gone.
  using Ask = std::function<std::shared_ptr<UploadSlot>()>;

  UploadBody(std::uint64_t size, Ask ask,
             std::chrono::milliseconds arrival_limit = kUploadArrivalLimit);

  std::uint64_t size() const override { return size_; }
  // The bytes are not here: always empty.
  std::span<const std::byte> view() const override { return {}; }
  std::error_code write_into(OutputFile& out) const override;

 private:
  std::uint64_t size_;
  Ask ask_;
  std::chrono::milliseconds arrival_limit_;
};

}  // namespace vantor::windows_edition
