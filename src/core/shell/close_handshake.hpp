#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/ports/ports.hpp"
#include "core/shell/shell.hpp"
#include "core/shell/windows.hpp"

namespace vantor {

// How long the page has to say it heard the question before silence counts as "may
// close", and how often a waiter looks at the window meanwhile.
inline constexpr auto kCloseAcknowledgeLimit = std::chrono::seconds(3);
inline constexpr auto kCloseWaitSlice = std::chrono::milliseconds(300);

// One "may this window close?" question, shared by everyone waiting for its answer.
//
// Threads: any. The answer and the acknowledged flag share one lock; the first answer
// wins and later ones are ignored.
class CloseQuestion {
 public:
  explicit CloseQuestion(std::string id) : id_(std::move(id)) {}

  const std::string& id() const { return id_; }
  void acknowledge();
  bool acknowledged() const;
  // Sets the answer unless one is set already, then wakes every waiter.
  void answer(bool may_close);
  std::optional<bool> answer_now() const;
  // The answer, waiting at most `slice` for one to arrive.
  std::optional<bool> wait_for_answer(std::chrono::milliseconds slice);

 private:
  const std::string id_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> answer_;
  bool acknowledged_ = false;
};

// Answers a question (first answer wins) and wakes its waiters. Page loads answer
// false (the page that was asked is gone), a destroyed window answers true.
void answer_close(CloseQuestion& question, bool may_close);

// 16 lower-case hex digits from 8 secure random bytes.
std::string new_close_check_id(SecureRandom& random);
bool is_close_check_id(std::string_view text);

enum class CloseDecision { proceed, prevent };

// Asks a window's page before the window closes, so unsaved work is never lost.
//
// Threads: on_close_requested, acknowledge and answer on the UI thread, and they never
// wait; ask_close on any other thread (it blocks until the question is decided). The
// window-map lock is held only briefly and never while waiting or calling the host.
class CloseHandshake {
 public:
  CloseHandshake(Shell& shell, Ports ports, Windows& windows);
  // Waits for the close threads it started, so none outlives the state it uses.
  ~CloseHandshake();
  CloseHandshake(const CloseHandshake&) = delete;
  CloseHandshake& operator=(const CloseHandshake&) = delete;

  // True when the window may close. Never on the UI thread.
  bool ask_close(const WindowLabel& label);

  // The host is about to close the window. Prevent tells the host to keep it open; a
  // thread then asks the page and, on "yes", closes the window again, which proceeds.
  CloseDecision on_close_requested(const WindowLabel& label);

  // The page's side: a wrong id, or another window's id, changes nothing.
  void acknowledge(const WindowLabel& label, std::string_view id);
  void answer(const WindowLabel& label, std::string_view id, bool may_close);

 private:
  std::shared_ptr<CloseQuestion> waiting_question(const WindowLabel& label, std::string_view id);
  void close_thread(const WindowLabel& label);

  Shell& shell_;
  Ports ports_;
  Windows& windows_;

  std::mutex threads_mutex_;
  std::condition_variable threads_done_;
  std::size_t running_threads_ = 0;
};

// The script that puts the question to a page; the page acknowledges, then answers.
std::string close_question_script(std::string_view close_check_id);

}  // namespace vantor
