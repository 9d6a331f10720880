#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/bridge/messages.hpp"
#include "core/ports/ports.hpp"
#include "core/ports/updater.hpp"
#include "core/shell/close_handshake.hpp"
#include "core/shell/shell.hpp"
#include "core/shell/windows.hpp"
#include "core/update/update_config.hpp"

namespace vantor {

// Chooses the window for an update message, stores it for replay at the next page load,
// and pushes it when that page has loaded. False when no window exists.
bool push_update(Shell& shell, Windows& windows, Messenger& messenger,
                 const nlohmann::json& message);

// Appends "<seconds since 1970> <text>" to updater.log, with control characters in the
// text written as "\xNN" so that it stays one line; failures drop the line.
void append_update_log(Folders& folders, Clock& clock, std::string_view text);

// When the engine checks by itself.
struct AutoCheckTiming {
  std::chrono::milliseconds first = std::chrono::seconds(10);
  std::chrono::milliseconds every = std::chrono::hours(6);
};

// The update life cycle of the running program: check, offer, download and verify,
// and install once every window has agreed to close.
//
// Threads: construct and start on any thread; the engine works on a thread of its own
// and is driven only through action words (send), which any thread may send. Its state
// belongs to that thread alone.
class UpdateEngine {
 public:
  UpdateEngine(Shell& shell, Ports ports, Windows& windows, Messenger& messenger,
               CloseHandshake& close_handshake, Updater& updater, UpdateSettings settings,
               AutoCheckTiming timing = {});
  // Stops the timer and the engine thread (after the action in hand).
  ~UpdateEngine();
  UpdateEngine(const UpdateEngine&) = delete;
  UpdateEngine& operator=(const UpdateEngine&) = delete;

  // Starts both threads and opens the shell's action slot to the page.
  void start();
  void send(std::string action);

 private:
  enum class Phase { idle, available, ready };

  std::optional<std::string> next_action();  // nothing once stopping
  void handle(const std::string& action);
  void check(bool automatic);
  void offer(Release release, bool automatic);
  void download();
  void restart();
  void install();
  bool fetch(const Release& release);  // download with progress; fills the held package
  bool push(const nlohmann::json& message);
  void log(std::string_view text);
  void set_close_approved(bool approved);
  void timer_loop();

  Shell& shell_;
  Ports ports_;
  Windows& windows_;
  Messenger& messenger_;
  CloseHandshake& close_handshake_;
  Updater& updater_;
  const UpdateSettings settings_;
  const AutoCheckTiming timing_;

  // The action channel.
  std::mutex channel_mutex_;
  std::condition_variable channel_changed_;
  std::deque<std::string> actions_;
  bool stopping_ = false;

  // Engine-thread state.
  Phase phase_ = Phase::idle;
  std::string version_;
  std::string notes_;
  std::optional<Release> offer_;
  SharedBytes held_package_;
  std::optional<std::string> postponed_version_;
  std::string last_failure_;  // of the last fetch

  std::thread engine_thread_;
  std::thread timer_thread_;
};

}  // namespace vantor
