#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ports/bytes.hpp"
#include "core/ports/web_view_host.hpp"
#include "core/shell/migration_slots.hpp"

namespace vantor {

// Whether a page's text can be a document token: exactly 32 of 0-9 a-f, the shape the
// opener issues. Anything else is never looked up.
bool is_document_token(std::string_view text);

// A window's document tokens: token -> resolved path. Lives as long as the window
// record, across page loads. Threads: any; guarded by its own lock, which ranks after
// the window-map lock.
class TokenTable {
 public:
  void put(const std::string& token, std::filesystem::path resolved);
  std::optional<std::filesystem::path> find(const std::string& token) const;
  bool contains(const std::string& token) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::filesystem::path> paths_;
};

struct RecentOpenMark {
  std::string path_key;
  std::string token;
  std::chrono::steady_clock::time_point time;
};

class CloseQuestion;  // see close_handshake.hpp

// One per window, from just before the window is built until it is destroyed. Every
// member is guarded by the window-map lock.
struct WindowRecord {
  std::vector<nlohmann::json> pending_open_messages;
  std::optional<RecentOpenMark> recent_open;
  std::optional<std::string> document_token;
  std::shared_ptr<TokenTable> tokens = std::make_shared<TokenTable>();
  std::uint64_t load_count = 0;
  std::shared_ptr<CloseQuestion> close_question;
  bool ready = false;
  bool has_document = false;
  bool close_approved = false;
  // When the page's web process ended on its own within the last minute; a page that keeps
  // dying is shown no more.
  std::vector<std::chrono::steady_clock::time_point> page_ends;
  // The window shows an error instead of its page for good: nothing is put into it.
  bool page_failed = false;
  // A notice for the next page that finishes loading (why the page started over).
  std::optional<std::string> pending_notice;
};

inline constexpr auto kRecentOpenFreshFor = std::chrono::milliseconds(15000);

struct PendingOpen {
  WindowLabel label;
  std::string name;
  SharedBytes bytes;
};

// The process's cross-window state. Created once by the setup step and never replaced.
// Each member has its own lock (or is atomic); lock order where two are held: open
// lock, then window map, then a token table.
struct Shell {
  // Window map.
  std::mutex window_map_mutex;
  std::map<WindowLabel, WindowRecord> windows;
  std::atomic<std::uint64_t> next_window_number{0};

  std::mutex last_focused_mutex;
  std::optional<WindowLabel> last_focused;

  // Pending opens, fetched once by the window they were issued to.
  std::mutex pending_opens_mutex;
  std::map<std::uint64_t, PendingOpen> pending_opens;
  std::atomic<std::uint64_t> next_open_id{1};

  // The update window and the last update message, replayed when its page loads again.
  std::mutex update_mutex;
  std::optional<nlohmann::json> last_update_message;
  std::optional<WindowLabel> update_window;

  // Where the page's update actions go; empty while updates are off.
  std::mutex update_action_mutex;
  std::function<void(std::string)> send_update_action;

  std::mutex whats_new_mutex;
  std::optional<std::string> pending_whats_new_version;

  // Serialises whole runs of the document opener.
  std::mutex open_mutex;

  // The one-time hand-over of the previous edition's data.
  MigrationSlots migration;
};

}  // namespace vantor
