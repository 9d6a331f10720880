#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/bridge/messages.hpp"
#include "core/documents/document_paths.hpp"
#include "core/ports/ports.hpp"
#include "core/shell/shell.hpp"
#include "core/shell/windows.hpp"

namespace vantor {

struct OpenCounts {
  std::uint32_t opened = 0;
  std::uint32_t focused = 0;
  std::uint32_t failed = 0;
};

// Paths that arrive before the shell state exists; emptied once by start-up.
// Threads: any; guarded by its own lock, taken alone.
class StartupPathList {
 public:
  void append(const std::vector<std::string>& paths);
  std::vector<std::string> take();

 private:
  std::mutex mutex_;
  std::vector<std::string> paths_;
};

// Puts documents into windows and hands their bytes to the page once.
//
// Threads: open_paths never on the UI thread (it may create windows and waits for
// them); the rest from any thread.
class DocumentOpener {
 public:
  DocumentOpener(Shell& shell, Ports ports, Windows& windows, Messenger& messenger);
  // Waits a while for the opens still running on their own threads, so none uses the opener
  // after it is gone; an open stuck on a UI thread that no longer runs cannot hold up the exit.
  ~DocumentOpener();
  DocumentOpener(const DocumentOpener&) = delete;
  DocumentOpener& operator=(const DocumentOpener&) = delete;

  OpenCounts open_paths(const std::vector<std::string>& paths,
                        const std::optional<WindowLabel>& target, bool quiet);
  // Opens on a thread of its own; nothing for an empty list.
  void open_paths_later(std::vector<std::string> paths);
  std::uint64_t register_open(const WindowLabel& label, std::string name, SharedBytes bytes);
  std::string issue_token(TokenTable& table, const std::filesystem::path& path);
  // Bytes of a pending open issued to `label`, removed on the way out.
  std::optional<SharedBytes> take_pending_open(const WindowLabel& label, std::uint64_t id);
  void discard_pending_opens(const WindowLabel& label);
  // The same, keeping the opens whose ids are in `keep` (messages still queued for a page).
  void discard_pending_opens(const WindowLabel& label, const std::set<std::uint64_t>& keep);

 private:
  std::string issue_token_for_resolved(TokenTable& table, std::filesystem::path resolved);
  // The window whose current document has this path key, if any.
  std::optional<WindowLabel> window_showing(const std::string& key);
  // The target when it is free, else the free window with the smallest label.
  std::optional<WindowLabel> free_window(const std::optional<WindowLabel>& target);
  void show_failure_box(bool too_large);

  Shell& shell_;
  Ports ports_;
  Windows& windows_;
  Messenger& messenger_;
  std::mutex threads_mutex_;
  std::condition_variable threads_done_;
  std::size_t running_threads_ = 0;
};

}  // namespace vantor
