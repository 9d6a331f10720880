#pragma once

// Fakes of the core's ports: a host without a display, whose windows are records the
// test can inspect and steer, scripted dialogs, temporary folders, a counter-based
// random source and a clock the test moves by hand.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/ports/ports.hpp"
#include "core/text/path_text.hpp"

namespace vantor::testing {

struct FakeWindow {
  WindowSettings settings;
  std::string title;
  std::string url;
  bool focused = false;
  bool minimized = false;
  bool shown = false;
  std::optional<WindowPlacement> placement;
  std::vector<std::string> scripts;  // evaluated scripts, in order
  int print_requests = 0;
  int close_requests = 0;
};

class FakeHost final : public WebViewHost {
 public:
  // Tasks posted to the UI thread wait here until the test pumps them.
  void post_to_ui(std::function<void()> task) override;
  bool on_ui_thread() const override { return true; }
  // Runs queued UI tasks (including ones they queue) until none is left.
  void pump();

  Result<void> build_window(const WindowSettings& settings) override;
  bool window_exists(const WindowLabel& label) override;
  bool is_focused(const WindowLabel& label) override;
  std::optional<WindowPlacement> placement(const WindowLabel& label) override;
  void unminimize(const WindowLabel& label) override;
  void show(const WindowLabel& label) override;
  void focus(const WindowLabel& label) override;
  void set_title(const WindowLabel& label, const std::string& title) override;
  bool evaluate_script(const WindowLabel& label, const std::string& script) override;
  std::optional<std::string> current_url(const WindowLabel& label) override;
  void close_window(const WindowLabel& label) override;
  Result<void> print(const WindowLabel& label) override;

  // Test controls.
  void destroy(const WindowLabel& label);
  FakeWindow* window(const WindowLabel& label);  // null when absent
  // Under the host's lock, for tests that wait while other threads close windows.
  int close_requests(const WindowLabel& label);
  std::vector<std::string> scripts_of(const WindowLabel& label);
  std::vector<WindowLabel> built_labels();  // in build order
  bool fail_next_build = false;
  bool refuse_print = false;
  std::vector<std::string> focus_calls;  // labels, in order, for bring-to-front checks
  // A scripted page: sees each script evaluated in its window, on the evaluating thread,
  // after it was recorded. Set before any thread evaluates.
  std::function<void(const WindowLabel&, const std::string&)> page;

 private:
  mutable std::recursive_mutex mutex_;
  std::map<WindowLabel, FakeWindow> windows_;
  std::vector<WindowLabel> build_order_;
  std::deque<std::function<void()>> tasks_;
};

class FakeDialogs final : public Dialogs {
 public:
  std::optional<std::vector<std::string>> choose_files_to_open(
      const OpenDialogOptions& options) override;
  std::optional<std::string> choose_file_to_save(const SaveDialogOptions& options) override;
  void show_warning(const std::string& caption, const std::string& text) override;

  // The next answers, in order; an empty optional is a cancel.
  std::deque<std::optional<std::vector<std::string>>> open_answers;
  std::deque<std::optional<std::string>> save_answers;

  std::mutex mutex;  // guards the recorded calls below
  std::vector<OpenDialogOptions> open_calls;
  std::vector<SaveDialogOptions> save_calls;
  std::vector<std::pair<std::string, std::string>> warnings;  // caption, text

  // Message boxes come from threads of their own: waits until `count` were shown (false
  // if that takes far longer than any test should).
  bool wait_for_warnings(std::size_t count);

 private:
  std::condition_variable warnings_changed_;
};

// Folders inside one temporary directory, removed with the object.
class FakeFolders final : public Folders {
 public:
  FakeFolders();
  ~FakeFolders() override;
  std::optional<std::filesystem::path> resource_folder() override { return root_ / "resources"; }
  std::optional<std::filesystem::path> app_data_folder() override { return root_ / "config"; }
  std::optional<std::filesystem::path> log_folder() override { return root_ / "state" / "logs"; }
  std::optional<std::filesystem::path> documents_folder() override { return root_ / "Documents"; }
  std::optional<std::filesystem::path> roaming_folder() override { return root_ / "roaming"; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// Bytes 0, 1, 2, ... so tokens and ids are predictable but distinct.
class CountingRandom final : public SecureRandom {
 public:
  void fill(std::span<std::byte> out) override;

 private:
  std::mutex mutex_;
  unsigned counter_ = 0;
};

class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() override;
  std::chrono::system_clock::time_point system_now() override;
  void advance(std::chrono::milliseconds by);

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point system_{std::chrono::milliseconds(1'700'000'000'000)};
};

// A fresh temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  // The name is UTF-8 text, on Windows too (where a path made from a std::string directly
  // would go through the ANSI code page).
  std::filesystem::path operator/(const std::string& name) const {
    return path_ / path_from_text(name);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace vantor::testing
