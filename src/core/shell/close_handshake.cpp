#include "core/shell/close_handshake.hpp"

#include <algorithm>
#include <array>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

namespace vantor {

void CloseQuestion::acknowledge() {
  std::lock_guard lock(mutex_);
  acknowledged_ = true;
}

bool CloseQuestion::acknowledged() const {
  std::lock_guard lock(mutex_);
  return acknowledged_;
}

void CloseQuestion::answer(bool may_close) {
  {
    std::lock_guard lock(mutex_);
    if (answer_)
      return;
    answer_ = may_close;
  }
  changed_.notify_all();
}

std::optional<bool> CloseQuestion::answer_now() const {
  std::lock_guard lock(mutex_);
  return answer_;
}

std::optional<bool> CloseQuestion::wait_for_answer(std::chrono::milliseconds slice) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, slice, [this] { return answer_.has_value(); });
  return answer_;
}

void answer_close(CloseQuestion& question, bool may_close) {
  question.answer(may_close);
}

std::string new_close_check_id(SecureRandom& random) {
  std::array<std::byte, 8> bytes{};
  random.fill(bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(16);
  for (const std::byte byte : bytes) {
    const auto value = std::to_integer<unsigned>(byte);
    id += kDigits[value >> 4];
    id += kDigits[value & 0x0F];
  }
  return id;
}

bool is_close_check_id(std::string_view text) {
  return text.size() == 16 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string close_question_script(std::string_view close_check_id) {
  return "try{window.__vantorShell.closeCheck(" +
         nlohmann::json(std::string(close_check_id)).dump() + ")}catch(e){}";
}

CloseHandshake::CloseHandshake(Shell& shell, Ports ports, Windows& windows)
    : shell_(shell), ports_(ports), windows_(windows) {}

CloseHandshake::~CloseHandshake() {
  // A thread still waiting on a page would use this object after it is gone: settle
  // every open question as "stay open" and let the threads run out.
  {
    std::lock_guard lock(shell_.window_map_mutex);
    for (auto& [label, record] : shell_.windows) {
      if (record.close_question)
        answer_close(*record.close_question, false);
    }
  }
  std::unique_lock lock(threads_mutex_);
  threads_done_.wait(lock, [this] { return running_threads_ == 0; });
}

bool CloseHandshake::ask_close(const WindowLabel& label) {
  std::shared_ptr<CloseQuestion> question;
  std::uint64_t load_count = 0;
  bool made_here = false;
  {
    std::lock_guard lock(shell_.window_map_mutex);
    const auto it = shell_.windows.find(label);
    if (it == shell_.windows.end())
      return true;
    WindowRecord& record = it->second;
    if (record.close_question) {
      // Someone is already asking this page: follow their question instead of asking
      // the user twice.
      question = record.close_question;
    } else {
      if (!record.ready)
        return true;  // no page has loaded, so nothing there can be unsaved
      question = std::make_shared<CloseQuestion>(new_close_check_id(ports_.random));
      record.close_question = question;
      made_here = true;
    }
    load_count = record.load_count;
  }

  if (made_here) {
    // The user should see the window whose page is asking. Posted, not waited for: this
    // thread must never hang on a busy UI thread.
    ports_.host.post_to_ui([this, label] { windows_.bring_to_front(label); });
    if (!ports_.host.evaluate_script(label, close_question_script(question->id())))
      answer_close(*question, true);
  }

  const auto started = ports_.clock.steady_now();
  bool may_close = true;
  for (;;) {
    if (const auto answer = question->answer_now()) {
      may_close = *answer;
      break;
    }
    if (const auto answer = question->wait_for_answer(kCloseWaitSlice)) {
      may_close = *answer;
      break;
    }
    {
      std::lock_guard lock(shell_.window_map_mutex);
      const auto it = shell_.windows.find(label);
      if (it == shell_.windows.end()) {
        may_close = true;  // the window has gone
        break;
      }
      if (it->second.load_count != load_count) {
        may_close = false;  // the page that was asked has been replaced
        break;
      }
    }
    // Once acknowledged, the user is being asked: wait as long as they take.
    if (!question->acknowledged() && ports_.clock.steady_now() - started > kCloseAcknowledgeLimit) {
      may_close = true;  // nothing on the page listens
      break;
    }
  }

  if (made_here) {
    std::lock_guard lock(shell_.window_map_mutex);
    const auto it = shell_.windows.find(label);
    if (it != shell_.windows.end() && it->second.close_question == question)
      it->second.close_question.reset();
  }
  return may_close;
}

CloseDecision CloseHandshake::on_close_requested(const WindowLabel& label) {
  {
    std::lock_guard lock(shell_.window_map_mutex);
    const auto it = shell_.windows.find(label);
    if (it == shell_.windows.end() || it->second.close_approved)
      return CloseDecision::proceed;
  }
  {
    std::lock_guard lock(threads_mutex_);
    ++running_threads_;
  }
  try {
    std::thread([this, label] { close_thread(label); }).detach();
  } catch (const std::system_error&) {
    // Without a thread to ask on, keeping the window open is the safe side: the user
    // can try again, while closing could lose their work.
    std::lock_guard lock(threads_mutex_);
    --running_threads_;
  }
  return CloseDecision::prevent;
}

void CloseHandshake::close_thread(const WindowLabel& label) {
  if (ask_close(label)) {
    {
      std::lock_guard lock(shell_.window_map_mutex);
      const auto it = shell_.windows.find(label);
      if (it != shell_.windows.end())
        it->second.close_approved = true;
    }
    ports_.host.close_window(label);
  }
  std::lock_guard lock(threads_mutex_);
  --running_threads_;
  threads_done_.notify_all();
}

std::shared_ptr<CloseQuestion> CloseHandshake::waiting_question(const WindowLabel& label,
                                                                std::string_view id) {
  std::lock_guard lock(shell_.window_map_mutex);
  const auto it = shell_.windows.find(label);
  if (it == shell_.windows.end() || !it->second.close_question ||
      it->second.close_question->id() != id) {
    return nullptr;
  }
  return it->second.close_question;
}

void CloseHandshake::acknowledge(const WindowLabel& label, std::string_view id) {
  if (const auto question = waiting_question(label, id))
    question->acknowledge();
}

void CloseHandshake::answer(const WindowLabel& label, std::string_view id, bool may_close) {
  if (const auto question = waiting_question(label, id)) {
    question->acknowledge();
    answer_close(*question, may_close);
  }
}

}  // namespace vantor
