/*
 * Runs the update cycle on one engine thread fed by a queue of action words. The timer queues
 * "auto", the page's words arrive through the shell's send slot, and the engine queues "download"
 * or "restart" itself when there is no window to ask. A check that finds a release leads to the
 * available phase, a finished download to ready, and a restart installs the held package once the
 * windows agree to close. The release state belongs to the engine thread and has no lock, while
 * the queue and the stop flag are shared under the channel mutex.
 */
#include "core/update/update_engine.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <utility>

#include "core/shell/language.hpp"
#include "core/update/versions.hpp"

namespace vantor {

namespace {

constexpr const char* kCheckFailedMessage =
    "업데이트를 확인하지 못했습니다. 인터넷 연결을 확인해 주세요.";
constexpr const char* kDownloadFailedMessage =
    "업데이트 파일을 받지 못했습니다. 잠시 뒤 다시 시도합니다.";
constexpr const char* kNewerDownloadFailedMessage =
    "업데이트 파일을 받지 못했습니다. 잠시 뒤 다시 시도해 주세요.";
constexpr const char* kInstallFailedMessage = "업데이트를 적용하지 못했습니다.";
constexpr auto kRestartCheckLimit = std::chrono::seconds(5);

nlohmann::json error_message(const char* text) {
  return {{"phase", "error"}, {"message", text}};
}

// Values in log lines come from the release service, its packages and libcurl: a line
// break or another control character among them is written as "\xNN", so that no value
// can end its line and forge the next one.
std::string as_one_line(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string line;
  line.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as control
    // characters; the cast lets them through unchanged. A line feed (0x0A) becomes the four
    // characters "\x0A".
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      line += "\\x";
      line += kHex[byte >> 4];
      line += kHex[byte & 0xF];
    } else {
      line += c;
    }
  }
  return line;
}

}  // namespace

bool push_update(Shell& shell, Windows& windows, Messenger& messenger,
                 const nlohmann::json& message) {
  const std::string phase = message.value("phase", "");
  std::optional<WindowLabel> label;
  // Offers and ready notices go to the active window. Other messages follow the window last used
  // for updates, and fall back to the active one when that is gone.
  if (phase != "available" && phase != "ready") {
    std::lock_guard lock(shell.update_mutex);
    label = shell.update_window;
  }
  if (!label || !windows.exists(*label))
    label = windows.active_window();
  if (!label)
    return false;

  {
    // The message is stored before the ready flag is read: a page that finished loading between
    // the two steps in the other order would get neither the push nor the replay. The two mutexes
    // are taken in turn, never together.
    std::lock_guard lock(shell.update_mutex);
    shell.update_window = *label;
    shell.last_update_message = message;
  }
  bool loaded = false;
  {
    std::lock_guard lock(shell.window_map_mutex);
    const auto it = shell.windows.find(*label);
    loaded = it != shell.windows.end() && it->second.ready;
  }
  // A page still loading gets it from the replay when its load finishes.
  if (loaded)
    messenger.push(*label, "update", message);
  return true;
}

void append_update_log(Folders& folders, Clock& clock, std::string_view text) {
  const auto folder = folders.log_folder();
  if (!folder)
    return;
  std::error_code ignored;
  std::filesystem::create_directories(*folder, ignored);
  const auto since_epoch = clock.system_now().time_since_epoch();
  // A clock set before 1970 is logged as 0.
  const auto seconds =
      std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  std::ofstream file(*folder / "updater.log", std::ios::binary | std::ios::app);
  if (file)
    file << seconds << ' ' << as_one_line(text) << '\n';
}

UpdateEngine::UpdateEngine(Shell& shell, Ports ports, Windows& windows, Messenger& messenger,
                           CloseHandshake& close_handshake, Updater& updater,
                           UpdateSettings settings, AutoCheckTiming timing)
    : shell_(shell),
      ports_(ports),
      windows_(windows),
      messenger_(messenger),
      close_handshake_(close_handshake),
      updater_(updater),
      settings_(std::move(settings)),
      timing_(timing) {}

// The slot is emptied first, so the page can no longer reach the engine. The flag is set under the
// channel mutex, so a thread about to wait cannot miss it. The members may go only after both
// joins, because both threads use them.
UpdateEngine::~UpdateEngine() {
  {
    std::lock_guard lock(shell_.update_action_mutex);
    shell_.send_update_action = nullptr;
  }
  {
    std::lock_guard lock(channel_mutex_);
    stopping_ = true;
  }
  channel_changed_.notify_all();
  if (timer_thread_.joinable())
    timer_thread_.join();
  if (engine_thread_.joinable())
    engine_thread_.join();
}

void UpdateEngine::start() {
  engine_thread_ = std::thread([this] {
    while (const auto action = next_action())
      handle(*action);
  });
  timer_thread_ = std::thread([this] { timer_loop(); });
  std::lock_guard lock(shell_.update_action_mutex);
  shell_.send_update_action = [this](std::string action) { send(std::move(action)); };
}

void UpdateEngine::send(std::string action) {
  {
    std::lock_guard lock(channel_mutex_);
    actions_.push_back(std::move(action));
  }
  // The timer waits on the same condition, so waking a single thread could pick the timer and
  // leave the engine asleep with an action queued.
  channel_changed_.notify_all();
}

std::optional<std::string> UpdateEngine::next_action() {
  std::unique_lock lock(channel_mutex_);
  channel_changed_.wait(lock, [this] { return stopping_ || !actions_.empty(); });
  // Stopping wins over queued actions, which are then dropped.
  if (stopping_)
    return std::nullopt;
  std::string action = std::move(actions_.front());
  actions_.pop_front();
  return action;
}

void UpdateEngine::timer_loop() {
  std::unique_lock lock(channel_mutex_);
  auto wait = timing_.first;
  for (;;) {
    // The wait releases the mutex while it sleeps. A notification for a queued action does not cut
    // the interval short, since the predicate looks only at the stop flag.
    if (channel_changed_.wait_for(lock, wait, [this] { return stopping_; }))
      return;
    actions_.push_back("auto");
    channel_changed_.notify_all();
    wait = timing_.every;
  }
}

// Words that do not fit the phase are logged and otherwise ignored, so a second "download" after
// the package is ready does nothing.
void UpdateEngine::handle(const std::string& action) {
  log("action " + action);
  if (action == "auto") {
    check(/*automatic=*/true);
  } else if (action == "check") {
    check(/*automatic=*/false);
  } else if (action == "later") {
    postponed_version_ = version_;
  } else if (action == "download") {
    if (phase_ == Phase::available && offer_)
      download();
  } else if (action == "restart") {
    if (phase_ == Phase::ready)
      restart();
  }
}

// An automatic check stays silent when it fails or finds nothing, while one the user asked for
// gets an answer. With a package already held that answer is the ready notice again, not an error
// or "latest".
void UpdateEngine::check(bool automatic) {
  const bool was_ready = phase_ == Phase::ready;
  auto result = updater_.check(settings_.url, settings_.pubkey, std::nullopt);
  if (!result) {
    log("check failed " + result.error().message);
    if (!automatic) {
      push(was_ready ? nlohmann::json{{"phase", "ready"}, {"version", version_}}
                     : error_message(kCheckFailedMessage));
    }
    return;
  }
  if (!*result) {
    log("update-not-available");
    if (!automatic) {
      push(was_ready
               ? nlohmann::json{{"phase", "ready"}, {"version", version_}}
               : nlohmann::json{{"phase", "latest"}, {"version", std::string(program_version())}});
    }
    return;
  }
  Release release = std::move(**result);
  log("update-available " + release.version);
  if (was_ready) {
    // With 1.2.0 held, an offer of 1.2.0 keeps the package, and an offer of 1.3.0 drops it so that
    // it cannot be installed under the new release.
    if (!is_newer(release.version, version_)) {
      if (!automatic)
        push({{"phase", "ready"}, {"version", version_}});
      return;
    }
    log("newer than downloaded " + version_ + "; dropping stale");
    held_package_.reset();
  }
  offer(std::move(release), automatic);
}

void UpdateEngine::offer(Release release, bool automatic) {
  version_ = release.version;
  notes_ = notes_to_text(release.notes);
  offer_ = std::move(release);
  // Only automatic checks respect "later"; a check by the user shows the same version again.
  if (automatic && postponed_version_ == version_) {
    phase_ = Phase::available;  // the user said "later" to this very version
    return;
  }
  // The queued word is read by this same thread after the current action returns, so the phase is
  // already available when "download" is tested against it.
  if (!push({{"phase", "available"}, {"version", version_}, {"notes", notes_}}))
    send("download");  // nobody to ask: go on alone
  phase_ = Phase::available;
}

// The held package is replaced only on success; a failure leaves it alone and records the reason
// for the caller to log.
bool UpdateEngine::fetch(const Release& release) {
  std::uint64_t received = 0;
  std::optional<int> last_percent;
  const DownloadProgress progress = [&](std::uint64_t chunk,
                                        std::optional<std::uint64_t> declared) {
    received += chunk;
    double percent = 0;
    if (declared && *declared > 0)
      percent = std::round(static_cast<double>(received) / static_cast<double>(*declared) * 100.0);
    const int whole = static_cast<int>(std::clamp(percent, 0.0, 100.0));
    // One push for each change of the whole percent: of 1000 bytes, 246 and 254 both give 25, and
    // 256 gives 26. Without a declared size the value stays 0 and is pushed once.
    if (last_percent != whole) {
      last_percent = whole;
      push({{"phase", "progress"}, {"percent", whole}});
    }
  };
  auto package = updater_.download(release, settings_.pubkey, progress);
  if (!package) {
    last_failure_ = package.error().message;
    return false;
  }
  held_package_ = std::move(*package);
  return true;
}

void UpdateEngine::download() {
  log("download started");
  // A failure leaves the phase at available, so the same offer can be downloaded again.
  if (!fetch(*offer_)) {
    log("download failed " + last_failure_);
    push(error_message(kDownloadFailedMessage));
    return;
  }
  log("update-downloaded");
  if (!push({{"phase", "ready"}, {"version", version_}}))
    send("restart");
  phase_ = Phase::ready;
}

void UpdateEngine::restart() {
  // The time limit keeps a slow service from holding up the restart; a failed check goes on to
  // install the held package.
  auto result = updater_.check(settings_.url, settings_.pubkey, kRestartCheckLimit);
  if (!result) {
    log("restart check failed " + result.error().message + "; installing held");
  } else if (*result && is_newer((*result)->version, version_)) {
    Release newer = std::move(**result);
    log("newer " + newer.version + " found at restart (held " + version_ + "); downloading first");
    push({{"newer", true}, {"percent", 0}, {"phase", "progress"}, {"version", newer.version}});
    SharedBytes previous = held_package_;
    if (!fetch(newer)) {
      held_package_ = std::move(previous);
      log("newer download failed " + last_failure_ + "; not installing the held version");
      push(error_message(kNewerDownloadFailedMessage));
      return;
    }
    // The version, notes and offer change only after the newer package has arrived, so they keep
    // describing the package that is held.
    version_ = newer.version;
    notes_ = notes_to_text(newer.notes);
    offer_ = std::move(newer);
  }
  install();
}

void UpdateEngine::install() {
  // One window at a time, so the user answers one question at a time.
  for (const auto& label : windows_.sorted_labels()) {
    // A refusal ends the restart before anything is installed. The phase stays ready, so the user
    // can ask again.
    if (!close_handshake_.ask_close(label)) {
      log("restart cancelled by user (unsaved changes)");
      push({{"phase", "ready"}, {"version", version_}});
      return;
    }
  }
  if (!offer_ || !held_package_)
    return;
  log("user chose restart; installing");
  set_close_approved(true);
  if (auto installed = updater_.install(*offer_, *held_package_); !installed) {
    log("install failed " + installed.error().message);
    // The program goes on running after a failed install, so the approval given to its windows is
    // taken back.
    set_close_approved(false);
    push(error_message(kInstallFailedMessage));
    return;
  }
  log("installed; restarting");
  updater_.restart();
}

// Marks the windows open at this moment; one added later keeps its own flag.
void UpdateEngine::set_close_approved(bool approved) {
  std::lock_guard lock(shell_.window_map_mutex);
  for (auto& [label, record] : shell_.windows)
    record.close_approved = approved;
}

bool UpdateEngine::push(const nlohmann::json& message) {
  return push_update(shell_, windows_, messenger_, message);
}

void UpdateEngine::log(std::string_view text) {
  append_update_log(ports_.folders, ports_.clock, text);
}

}  // namespace vantor
