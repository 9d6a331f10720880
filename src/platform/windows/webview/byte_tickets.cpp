/*
 * Keeps the one-time tickets and the page number of each window, and the slots in which an upload
 * request meets its waiting worker. Issuing checks the page and stores the ticket under one lock,
 * and taking removes it under the same lock, so a page change or a second request sees it either
 * wholly there or gone. Opening or closing a page removes the window's tickets and cancels their
 * slots. A slot moves from waiting to closed, directly or by way of arrived, and never back.
 */
#include "platform/windows/webview/byte_tickets.hpp"

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace vantor::windows_edition {

std::optional<UploadArrival> UploadSlot::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so a request that came before the wait is picked up
  // at once, and a spurious wake-up does not end the wait.
  changed_.wait_for(lock, limit, [this] { return state_ != State::waiting; });
  std::optional<UploadArrival> arrival;
  if (state_ == State::arrived)
    arrival = std::move(arrival_);
  arrival_.reset();
  // Closed on each outcome, so a request arriving after the time limit is refused by deliver(),
  // and a second wait returns nothing at once.
  state_ = State::closed;
  return arrival;
}

bool UploadSlot::deliver(UploadArrival arrival) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::waiting)
      return false;
    arrival_ = std::move(arrival);
    state_ = State::arrived;
  }
  // Notified after the lock is released, so the woken worker does not run straight into a held
  // mutex.
  changed_.notify_all();
  return true;
}

void UploadSlot::cancel() {
  {
    std::lock_guard lock(mutex_);
    // A request that has already arrived is left in place, and the waiting worker still receives
    // it.
    if (state_ != State::waiting)
      return;
    state_ = State::closed;
  }
  changed_.notify_all();
}

// Accepts just the form that new_ticket_text() writes; upper-case digits are refused.
bool is_ticket_text(std::string_view text) {
  if (text.size() != 32)
    return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

// Writes 16 random bytes as two digits each, high half first: the byte 0xA7 gives 10 and 7, so
// "a7".
std::string ByteTickets::new_ticket_text() {
  std::array<std::byte, 16> random{};
  random_.fill(random);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (const std::byte b : random) {
    const auto value = std::to_integer<unsigned>(b);
    text.push_back(kDigits[value >> 4]);
    text.push_back(kDigits[value & 15]);
  }
  return text;
}

// The caller holds mutex_. Bytes not yet fetched lose the ticket's reference, and upload slots are
// gathered first and cancelled after the loop, which wakes their workers with nothing.
void ByteTickets::void_tickets_locked(const WindowLabel& label) {
  std::vector<std::shared_ptr<UploadSlot>> waiting;
  for (auto it = tickets_.begin(); it != tickets_.end();) {
    if (it->second.label != label) {
      ++it;
      continue;
    }
    if (auto* upload = std::get_if<UploadTaken>(&it->second.what))
      waiting.push_back(upload->slot);
    it = tickets_.erase(it);
  }
  // The slot's own lock is a leaf: taking it under ours cannot turn round.
  for (const auto& slot : waiting)
    slot->cancel();
}

std::uint64_t ByteTickets::open_page(const WindowLabel& label) {
  std::lock_guard lock(mutex_);
  void_tickets_locked(label);
  // Incremented before use, so the first page is 1 and 0 is never given out. Opening window A,
  // then B, then reloading A gives 1, 2 and 3.
  pages_[label] = ++last_page_;
  return last_page_;
}

void ByteTickets::close(const WindowLabel& label) {
  std::lock_guard lock(mutex_);
  void_tickets_locked(label);
  pages_.erase(label);
}

// The number may be out of date as soon as the lock is released, which is why the issuing methods
// compare the page again under their own lock.
std::optional<std::uint64_t> ByteTickets::current_page(const WindowLabel& label) const {
  std::lock_guard lock(mutex_);
  const auto it = pages_.find(label);
  if (it == pages_.end())
    return std::nullopt;
  return it->second;
}

std::optional<std::string> ByteTickets::issue_bytes(const WindowLabel& label, std::uint64_t page,
                                                    SharedBytes bytes) {
  std::string ticket = new_ticket_text();
  std::lock_guard lock(mutex_);
  const auto current = pages_.find(label);
  // Checked under the lock that also covers the insertion: otherwise a page change in between
  // could leave a ticket that outlives its page.
  if (current == pages_.end() || current->second != page)
    return std::nullopt;
  tickets_.insert_or_assign(ticket, Ticket{label, std::move(bytes)});
  return ticket;
}

std::optional<ByteTickets::Upload> ByteTickets::issue_upload(const WindowLabel& label,
                                                             std::uint64_t page,
                                                             std::uint64_t size) {
  // The slot has two owners, the ticket and the caller, so the waiting worker keeps it after the
  // ticket is taken or voided.
  Upload upload{new_ticket_text(), std::make_shared<UploadSlot>()};
  std::lock_guard lock(mutex_);
  const auto current = pages_.find(label);
  if (current == pages_.end() || current->second != page)
    return std::nullopt;
  tickets_.insert_or_assign(upload.ticket, Ticket{label, UploadTaken{upload.slot, size}});
  return upload;
}

// The caller holds mutex_ and has checked the kind. The entry is moved out before it is erased,
// since erasing ends the life of what the iterator points to.
std::optional<ByteTickets::Ticket> ByteTickets::take_locked(const WindowLabel& label,
                                                            std::string_view ticket) {
  if (!is_ticket_text(ticket))
    return std::nullopt;
  const auto it = tickets_.find(ticket);
  // Another window's ticket stays where it is: that window may still fetch it.
  if (it == tickets_.end() || it->second.label != label)
    return std::nullopt;
  Ticket taken = std::move(it->second);
  tickets_.erase(it);
  return taken;
}

std::optional<SharedBytes> ByteTickets::take_bytes(const WindowLabel& label,
                                                   std::string_view ticket) {
  std::lock_guard lock(mutex_);
  const auto it = tickets_.find(ticket);
  // The kind is checked before anything is removed, so a request of the wrong kind does not use up
  // an upload's ticket.
  if (it == tickets_.end() || !std::holds_alternative<SharedBytes>(it->second.what))
    return std::nullopt;
  auto taken = take_locked(label, ticket);
  if (!taken)
    return std::nullopt;
  return std::get<SharedBytes>(std::move(taken->what));
}

std::optional<ByteTickets::UploadTaken> ByteTickets::take_upload(const WindowLabel& label,
                                                                 std::string_view ticket) {
  // Held over both the check and the removal: of two requests with the same ticket, one gets the
  // slot and the other gets nothing.
  std::lock_guard lock(mutex_);
  const auto it = tickets_.find(ticket);
  if (it == tickets_.end() || !std::holds_alternative<UploadTaken>(it->second.what))
    return std::nullopt;
  auto taken = take_locked(label, ticket);
  if (!taken)
    return std::nullopt;
  return std::get<UploadTaken>(std::move(taken->what));
}

}  // namespace vantor::windows_edition
