#include "core/app/page_recovery.hpp"

#include "core/text/path_text.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/shell/close_handshake.hpp"

namespace vantor {

PageRecovery::PageRecovery(Shell& shell, Ports ports, Windows& windows, Messenger& messenger,
                           DocumentOpener& opener, Background background)
    : shell_(shell),
      ports_(ports),
      windows_(windows),
      messenger_(messenger),
      opener_(opener),
      background_(std::move(background)) {
  if (!background_) {
    background_ = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  }
}

PageEndAction PageRecovery::on_page_ended(const WindowLabel& label) {
  std::optional<std::filesystem::path> document;
  std::set<std::uint64_t> queued_ids;
  bool give_up = false;
  {
    std::lock_guard lock(shell_.window_map_mutex);
    const auto it = shell_.windows.find(label);
    if (it == shell_.windows.end())
      return PageEndAction::ignore;
    WindowRecord& record = it->second;
    if (record.page_failed)
      return PageEndAction::show_error;

    const auto now = ports_.clock.steady_now();
    std::erase_if(record.page_ends, [&](auto at) { return now - at >= kPageEndWindow; });
    record.page_ends.push_back(now);
    give_up = record.page_ends.size() >= static_cast<std::size_t>(kPageEndsBeforeGivingUp);

    // Which document the page showed: the one on its way in when the page died before
    // confirming it, else the one it last reported. A document still queued for the page
    // reaches the new page with the queue; it needs no second open.
    for (const auto& message : record.pending_open_messages) {
      if (message.contains("id") && message["id"].is_number_unsigned())
        queued_ids.insert(message["id"].get<std::uint64_t>());
    }
    std::optional<std::string> token;
    if (record.recent_open && windows_.mark_is_fresh(record)) {
      const bool queued = std::ranges::any_of(record.pending_open_messages, [&](const auto& m) {
        return m.value("token", std::string()) == record.recent_open->token;
      });
      if (!queued)
        token = record.recent_open->token;
    } else if (record.has_document) {
      token = record.document_token;
    }
    if (token)
      document = record.tokens->find(*token);

    // The page is gone: it shows nothing, can be asked nothing, and takes messages only
    // once its successor has loaded.
    record.ready = false;
    record.has_document = false;
    record.document_token.reset();
    record.recent_open.reset();
    if (record.close_question)
      answer_close(*record.close_question, false);
    if (give_up) {
      record.page_failed = true;
      record.pending_notice.reset();
    } else if (!document) {
      record.pending_notice = std::string(kPageRestartedNotice);
    }
  }
  // Bytes handed out to the dead page will never be fetched.
  opener_.discard_pending_opens(label, queued_ids);

  if (give_up) {
    windows_.set_title(label, kPageFailedTitle);
    return PageEndAction::show_error;
  }
  if (document) {
    background_([this, label, path = std::move(*document)] { reopen(label, path); });
  }
  return PageEndAction::reload;
}

void PageRecovery::reopen(const WindowLabel& label, const std::filesystem::path& path) {
  // The ordinary road: the file is read again as it is on disk now, its last saved state,
  // and goes into this window (free again) under a new token of the same table.
  const OpenCounts counts = opener_.open_paths({path_text(path)}, label, /*quiet=*/true);
  notify(label,
         counts.opened + counts.focused > 0 ? kDocumentReopenedNotice : kDocumentNotReopenedNotice);
}

void PageRecovery::notify(const WindowLabel& label, std::string_view text) {
  bool now = false;
  {
    std::lock_guard lock(shell_.window_map_mutex);
    const auto it = shell_.windows.find(label);
    if (it == shell_.windows.end() || it->second.page_failed)
      return;
    if (it->second.ready) {
      now = true;
    } else {
      it->second.pending_notice = std::string(text);
    }
  }
  if (now)
    messenger_.push(label, "notice", nlohmann::json{{"text", std::string(text)}});
}

}  // namespace vantor
