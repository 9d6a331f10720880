/*
 * Carries a path from request to window: each document is resolved, looked up among the windows
 * already showing one, read, and registered as a pending open under a numeric id. The window's
 * page is then told the id, name and token, either at once or through the record's queue, and the
 * bytes leave the pending map when that id is taken. The state lives in Shell: open_mutex
 * serialises whole batches, window_map_mutex guards the window records, and pending_opens_mutex
 * guards the bytes. Paths known before the shell exists wait in StartupPathList.
 */
#include "core/documents/opener.hpp"

#include <chrono>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "core/app_identity.hpp"
#include "core/text/path_text.hpp"
#include "core/text/utf8.hpp"

namespace vantor {
namespace {

constexpr std::string_view kCannotOpenHeadline = "파일을 열 수 없습니다.";
constexpr std::string_view kTooLargeHeadline = "파일이 너무 커서 열 수 없습니다.";
constexpr std::string_view kTooLargeDetail = "1GB 이하의 파일만 열 수 있습니다.";

}  // namespace

void StartupPathList::append(const std::vector<std::string>& paths) {
  std::lock_guard lock(mutex_);
  paths_.insert(paths_.end(), paths.begin(), paths.end());
}

std::vector<std::string> StartupPathList::take() {
  std::lock_guard lock(mutex_);
  // Leaves an empty list behind, so a second call gets only what was appended in between.
  return std::exchange(paths_, {});
}

DocumentOpener::DocumentOpener(Shell& shell, Ports ports, Windows& windows, Messenger& messenger)
    : shell_(shell), ports_(ports), windows_(windows), messenger_(messenger) {}

std::uint64_t DocumentOpener::register_open(const WindowLabel& label, std::string name,
                                            SharedBytes bytes) {
  // The id comes from an atomic counter, so it is drawn before the lock is taken. The entry then
  // stays until take_pending_open fetches it or a discard for its window drops it.
  const std::uint64_t id = shell_.next_open_id.fetch_add(1);
  std::lock_guard lock(shell_.pending_opens_mutex);
  shell_.pending_opens[id] = PendingOpen{label, std::move(name), std::move(bytes)};
  return id;
}

std::string DocumentOpener::issue_token(TokenTable& table, const std::filesystem::path& path) {
  return issue_token_for_resolved(table, resolve_path(ports_.files, path));
}

// Takes a path that is already resolved, so open_paths can call it under the window-map lock
// without touching the file system. Sixteen random bytes make a token of 32 hex digits.
std::string DocumentOpener::issue_token_for_resolved(TokenTable& table,
                                                     std::filesystem::path resolved) {
  std::string token = random_hex(ports_.random, 16);
  table.put(token, std::move(resolved));
  return token;
}

std::optional<SharedBytes> DocumentOpener::take_pending_open(const WindowLabel& label,
                                                             std::uint64_t id) {
  std::lock_guard lock(shell_.pending_opens_mutex);
  auto it = shell_.pending_opens.find(id);
  // An id that belongs to another window is answered like an unknown one, and its entry stays for
  // the rightful window.
  if (it == shell_.pending_opens.end() || it->second.label != label)
    return std::nullopt;
  SharedBytes bytes = std::move(it->second.bytes);
  shell_.pending_opens.erase(it);
  return bytes;
}

void DocumentOpener::discard_pending_opens(const WindowLabel& label) {
  std::lock_guard lock(shell_.pending_opens_mutex);
  std::erase_if(shell_.pending_opens,
                [&](const auto& entry) { return entry.second.label == label; });
}

void DocumentOpener::discard_pending_opens(const WindowLabel& label,
                                           const std::set<std::uint64_t>& keep) {
  std::lock_guard lock(shell_.pending_opens_mutex);
  std::erase_if(shell_.pending_opens, [&](const auto& entry) {
    return entry.second.label == label && !keep.contains(entry.first);
  });
}

std::optional<WindowLabel> DocumentOpener::window_showing(const std::string& key) {
  std::lock_guard lock(shell_.window_map_mutex);
  for (const auto& [label, record] : shell_.windows) {
    // While a recent-open mark is fresh it alone decides, and the record's document token is not
    // consulted: that token may still name what the window showed before the open.
    if (record.recent_open && windows_.mark_is_fresh(record)) {
      if (record.recent_open->path_key == key)
        return label;
      continue;
    }
    if (!record.document_token)
      continue;
    auto shown = record.tokens->find(*record.document_token);
    // Token tables hold resolved paths already, so their key needs no second trip to the
    // file system (which must not happen under the window-map lock).
    if (shown && key_of_resolved(ports_.files, ports_.text_case, *shown) == key)
      return label;
  }
  return std::nullopt;
}

// The answer holds only while the lock does. The window may close right after the return, which is
// why open_paths looks the label up again before using it.
std::optional<WindowLabel> DocumentOpener::free_window(const std::optional<WindowLabel>& target) {
  std::lock_guard lock(shell_.window_map_mutex);
  if (target) {
    auto it = shell_.windows.find(*target);
    if (it != shell_.windows.end() && windows_.is_free(it->second))
      return *target;
  }
  // The map is ordered by label bytes, so the first free record has the smallest label.
  for (const auto& [label, record] : shell_.windows) {
    if (windows_.is_free(record))
      return label;
  }
  return std::nullopt;
}

OpenCounts DocumentOpener::open_paths(const std::vector<std::string>& paths,
                                      const std::optional<WindowLabel>& target, bool quiet) {
  // Held for the whole batch, so two calls cannot both find a document unshown and open it twice,
  // or settle on the same free window.
  std::lock_guard open_lock(shell_.open_mutex);
  OpenCounts counts;
  bool too_large = false;
  std::set<std::string> seen;

  for (const auto& text : paths) {
    const std::filesystem::path path = path_from_text(text);
    // A relative path is refused, since resolving it would depend on the process's current
    // directory.
    if (!path.is_absolute() || !has_supported_extension(path)) {
      ++counts.failed;
      continue;
    }
    std::filesystem::path resolved = resolve_path(ports_.files, path);
    const std::string key = key_of_resolved(ports_.files, ports_.text_case, resolved);
    // Two spellings of one file are handled once, and the repeat enters no count: {a.pdf, a.pdf,
    // b.txt} can give one opened and one failed. The key is remembered before the read, so a
    // repeated unreadable file fails once too.
    if (!seen.insert(key).second)
      continue;

    if (auto showing = window_showing(key)) {
      windows_.bring_to_front(*showing);
      ++counts.focused;
      continue;
    }

    // Read before a window is chosen, so a file that cannot be read never causes an empty window
    // to be created.
    auto document = read_document(ports_.files, path);
    if (!document) {
      ++counts.failed;
      too_large = too_large || document.error() == "too-large";
      continue;
    }

    auto chosen = free_window(target);
    if (!chosen) {
      auto created = windows_.create_window();
      if (!created) {
        ++counts.failed;
        continue;
      }
      chosen = std::move(*created);
    }
    const WindowLabel label = *chosen;

    // Registered before the page can learn the id, so a fetch that follows the message at once
    // finds the bytes. register_open has released its own lock by the time the window map is
    // locked below.
    const std::uint64_t id = register_open(label, document->name, std::move(document->bytes));
    nlohmann::json message = nlohmann::json::object();
    bool queued = false;
    bool window_gone = false;
    {
      std::lock_guard lock(shell_.window_map_mutex);
      auto it = shell_.windows.find(label);
      if (it == shell_.windows.end()) {
        window_gone = true;
      } else {
        WindowRecord& record = it->second;
        std::string token = issue_token_for_resolved(*record.tokens, resolved);
        // The mark and the token are stored under one lock, so window_showing recognises this
        // document for the next path or batch even before the page has fetched anything.
        record.recent_open = RecentOpenMark{key, token, ports_.clock.steady_now()};
        message["id"] = id;
        message["name"] = document->name;
        message["token"] = std::move(token);
        // A page that has not loaded yet would drop the message; it gets the queue when
        // its load finishes. A page about to reload after the hand-over would lose it too.
        if (!record.ready || hold_opens(shell_.migration, label, record.load_count)) {
          record.pending_open_messages.push_back(message);
          queued = true;
        }
      }
    }
    if (window_gone) {
      // The window closed after it was chosen. Its bytes must not stay behind, and the
      // destroy handling may have swept the pending opens before they were registered.
      take_pending_open(label, id);
      ++counts.failed;
      continue;
    }

    // From here on the window-map lock is released; the title, the message and the focus change
    // all work from local copies.
    windows_.set_title(label, document->name);
    if (!queued)
      messenger_.push(label, "open", message);
    windows_.bring_to_front(label);
    ++counts.opened;
  }

  // A quiet caller such as pick_files reports the counts itself. Otherwise the batch gets one box,
  // and a single oversized file is enough to select the size wording for all its failures.
  if (!quiet && counts.failed > 0) {
    show_failure_box(too_large);
  }
  return counts;
}

void DocumentOpener::show_failure_box(bool too_large) {
  std::string text(too_large ? kTooLargeHeadline : kCannotOpenHeadline);
  text += '\n';
  if (too_large)
    text += kTooLargeDetail;
  // The box blocks until the user answers; open_paths must return at once, and the box
  // belongs to no window, so it gets a thread of its own that nobody joins.
  std::thread([&dialogs = ports_.dialogs, text = std::move(text)] {
    dialogs.show_warning(std::string(kPlainWindowTitle), text);
  }).detach();
}

void DocumentOpener::open_paths_later(std::vector<std::string> paths) {
  if (paths.empty())
    return;
  {
    std::lock_guard lock(threads_mutex_);
    // Counted before the thread starts, so the destructor cannot see zero while an open is about
    // to begin.
    ++running_threads_;
  }
  try {
    std::thread([this, paths = std::move(paths)] {
      open_paths(paths, std::nullopt, false);
      std::lock_guard lock(threads_mutex_);
      --running_threads_;
      // Notified with the lock still held: the destructor cannot leave its wait and destroy the
      // condition variable until this thread has finished using it.
      threads_done_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // The thread could not be started, so nothing else will take back its count; without this the
    // destructor would wait its full time for nothing.
    std::lock_guard lock(threads_mutex_);
    --running_threads_;
    throw;
  }
}

DocumentOpener::~DocumentOpener() {
  std::unique_lock lock(threads_mutex_);
  // Returns at once when nothing is running, and after five seconds regardless of the count.
  threads_done_.wait_for(lock, std::chrono::seconds(5), [this] { return running_threads_ == 0; });
}

}  // namespace vantor
