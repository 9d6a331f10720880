#pragma once

#include <windows.h>

#include <objidl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/ports/bytes.hpp"
#include "core/ports/environment.hpp"
#include "core/ports/web_view_host.hpp"
#include "core/serve/site_server.hpp"
#include "platform/windows/webview/com_support.hpp"

namespace vantor::windows_edition {

// The answer to a request for one of the bridge's own addresses, handed to the web view by
// whoever received the request. Callable from any thread, exactly once.
struct TicketResponse {
  int status = 404;
  HeaderList headers;
  ComPtr<IStream> body;  // none: an empty body
};
using TicketRespond = std::function<void(TicketResponse)>;

// What arrived for an upload ticket: the request's body as the web view gives it, and how to
// answer the request once the body has been read.
struct UploadArrival {
  ComPtr<IStream> content;                       // none: the request had no body
  std::optional<std::uint64_t> declared_length;  // the request's Content-Length, when sent
  TicketRespond respond;
};

// Where an upload meets the call that waits for it: the call's worker waits here; the UI
// thread delivers the page's request, or voids the slot when the page goes.
//
// Threads: any.
class UploadSlot {
 public:
  // Waits for the page's request until `limit`; afterwards the slot takes nothing more.
  std::optional<UploadArrival> wait(std::chrono::milliseconds limit);
  // False when nobody waits any longer (gave up, or the slot was voided).
  bool deliver(UploadArrival arrival);
  void cancel();

 private:
  enum class State { waiting, arrived, closed };
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::waiting;
  std::optional<UploadArrival> arrival_;
};

// A ticket's 32 lower-case hexadecimal digits.
bool is_ticket_text(std::string_view text);

// The one-time tickets through which bytes move between a page and the shell, and the pages
// they belong to. A ticket is 32 hexadecimal digits from the secure random generator, names
// one answer's bytes or one call's raw body, is bound to the window and to the page (the
// document) that asked, and is void once taken, when that window shows a new page, or when
// the window ends. Pages are numbered from one counter for the whole process, so a number
// never comes back, not even for a window label that is used again.
//
// Threads: any; one lock, never held while calling out.
class ByteTickets {
 public:
  explicit ByteTickets(SecureRandom& random) : random_(random) {}
  ByteTickets(const ByteTickets&) = delete;
  ByteTickets& operator=(const ByteTickets&) = delete;

  // The window shows a new page (or its first): the old page's tickets are void. Returns
  // the new page's number.
  std::uint64_t open_page(const WindowLabel& label);
  // The window ends: its tickets are void and it has no page any more.
  void close(const WindowLabel& label);
  std::optional<std::uint64_t> current_page(const WindowLabel& label) const;

  // A ticket for bytes the page is to fetch; nothing when `page` is no longer the window's.
  std::optional<std::string> issue_bytes(const WindowLabel& label, std::uint64_t page,
                                         SharedBytes bytes);
  // A ticket for a raw body of `size` bytes the page is to send, and the slot its request
  // will arrive in; nothing when `page` is no longer the window's.
  struct Upload {
    std::string ticket;
    std::shared_ptr<UploadSlot> slot;
  };
  std::optional<Upload> issue_upload(const WindowLabel& label, std::uint64_t page,
                                     std::uint64_t size);

  // Takes the ticket if it is one of `label`'s of that kind; it is void from then on.
  struct UploadTaken {
    std::shared_ptr<UploadSlot> slot;
    std::uint64_t size = 0;
  };
  std::optional<SharedBytes> take_bytes(const WindowLabel& label, std::string_view ticket);
  std::optional<UploadTaken> take_upload(const WindowLabel& label, std::string_view ticket);

 private:
  struct Ticket {
    WindowLabel label;
    std::variant<SharedBytes, UploadTaken> what;
  };

  std::string new_ticket_text();
  void void_tickets_locked(const WindowLabel& label);
  std::optional<Ticket> take_locked(const WindowLabel& label, std::string_view ticket);

  SecureRandom& random_;
  mutable std::mutex mutex_;
  std::uint64_t last_page_ = 0;
  std::map<WindowLabel, std::uint64_t> pages_;
  std::map<std::string, Ticket, std::less<>> tickets_;
};

}  // namespace vantor::windows_edition
