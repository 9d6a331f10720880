#include "core/bridge/messages.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/shell/close_handshake.hpp"

namespace vantor {

const std::string_view kUpdateNotConfiguredScript =
    "window.__vantorShell.push('update',{phase:'error',message:'이 설치본에서는 업데이트 확인을 "
    "쓸 수 없습니다.'})";

std::string push_script(std::string_view kind, const nlohmann::json& payload) {
  return "window.__vantorShell&&window.__vantorShell.push(" +
         compact_json(nlohmann::json(std::string(kind))) + "," + compact_json(payload) + ");";
}

std::string drag_state_script(bool on) {
  return std::string("try{window.__vantorShell.dragState(") + (on ? "true" : "false") +
         ")}catch(e){}";
}

Messenger::Messenger(Shell& shell, Ports ports, Windows& windows)
    : shell_(shell), ports_(ports), windows_(windows) {}

void Messenger::push(const WindowLabel& label, std::string_view kind,
                     const nlohmann::json& payload) {
  // A window that is gone or cannot evaluate loses the message; nobody waits for it.
  ports_.host.evaluate_script(label, push_script(kind, payload));
}

void Messenger::set_drag_state(const WindowLabel& label, bool on) {
  ports_.host.evaluate_script(label, drag_state_script(on));
}

// Done as the new page arrives, not once it has loaded: a page may say what it shows while
// it is still loading, and that must not be undone when its load ends.
void Messenger::on_page_committed(const WindowLabel& label) {
  bool plain_title = false;
  {
    std::lock_guard lock(shell_.window_map_mutex);
    const auto it = shell_.windows.find(label);
    if (it == shell_.windows.end())
      return;
    WindowRecord& record = it->second;
    // The new page has not said what it shows.
    record.has_document = false;
    record.document_token.reset();
    // A document put into the window moments ago, or waiting for the page, keeps its
    // title over the reload.
    plain_title = record.pending_open_messages.empty() && !windows_.mark_is_fresh(record);
  }
  if (plain_title)
    windows_.set_title(label, "");
}

void Messenger::on_page_loaded(const WindowLabel& label) {
  std::vector<nlohmann::json> opens;
  std::optional<std::string> notice;
  {
    std::lock_guard lock(shell_.window_map_mutex);
    const auto it = shell_.windows.find(label);
    if (it == shell_.windows.end())
      return;
    WindowRecord& record = it->second;
    record.ready = true;
    ++record.load_count;

    // The page that was asked whether it may close is gone; the new one was never
    // asked, so the window stays.
    if (record.close_question)
      answer_close(*record.close_question, false);

    notice = std::exchange(record.pending_notice, std::nullopt);

    // The owner's first page is about to import the previous edition's data and reload;
    // its documents wait for the page that comes back.
    const bool held = hold_opens(shell_.migration, label, record.load_count);
    if (!held && !record.pending_open_messages.empty())
      opens = std::exchange(record.pending_open_messages, {});
  }

  for (const auto& message : opens)
    push(label, "open", message);
  if (notice)
    push(label, "notice", nlohmann::json{{"text", *notice}});
  std::optional<std::string> since;
  {
    std::lock_guard lock(shell_.whats_new_mutex);
    since = std::exchange(shell_.pending_whats_new_version, std::nullopt);
  }
  if (since)
    push(label, "whatsnew", nlohmann::json{{"since", *since}});

  std::optional<nlohmann::json> update;
  {
    std::lock_guard lock(shell_.update_mutex);
    if (shell_.last_update_message && shell_.update_window == label) {
      update = shell_.last_update_message;
    }
  }
  if (update)
    push(label, "update", *update);
}

}  // namespace vantor
