/*
 * Keeps windows, dialog answers, random bytes and time in memory, and makes real temporary
 * folders, so code written for the ports runs under a test's control. Host calls read and change
 * window records under a recursive mutex, because many of them call window(), which takes the same
 * lock again. UI tasks wait in a queue until pump() runs them on the calling thread. Dialog
 * answers are queued beforehand, and each request is recorded before its answer is taken.
 */
#include "fake_ports.hpp"

#include <atomic>
#include <random>

namespace vantor::testing {

void FakeHost::post_to_ui(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
}

void FakeHost::pump() {
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty())
        return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs with the lock released, so a task that waits for another thread using the host does not
    // deadlock. Tasks it queues are taken by a later pass.
    task();
  }
}

Result<void> FakeHost::build_window(const WindowSettings& settings) {
  std::lock_guard lock(mutex_);
  // Fails once: the flag clears itself, and the label enters neither the records nor the build
  // order.
  if (fail_next_build) {
    fail_next_build = false;
    return fail("the window could not be built");
  }
  FakeWindow window;
  window.settings = settings;
  window.title = settings.title;
  window.url = settings.url;
  windows_[settings.label] = window;
  build_order_.push_back(settings.label);
  return {};
}

bool FakeHost::window_exists(const WindowLabel& label) {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

bool FakeHost::is_focused(const WindowLabel& label) {
  std::lock_guard lock(mutex_);
  auto* w = window(label);
  return w != nullptr && w->focused;
}

std::optional<WindowPlacement> FakeHost::placement(const WindowLabel& label) {
  std::lock_guard lock(mutex_);
  auto* w = window(label);
  if (w == nullptr)
    return std::nullopt;
  return w->placement;
}

void FakeHost::unminimize(const WindowLabel& label) {
  std::lock_guard lock(mutex_);
  if (auto* w = window(label))
    w->minimized = false;
}

void FakeHost::show(const WindowLabel& label) {
  std::lock_guard lock(mutex_);
  if (auto* w = window(label))
    w->shown = true;
}

void FakeHost::focus(const WindowLabel& label) {
  std::lock_guard lock(mutex_);
  if (auto* w = window(label)) {
    // Clearing every window first keeps at most one focused. An unknown label does not get here,
    // so the focus stays as it was.
    for (auto& [other_label, other] : windows_)
      other.focused = false;
    w->focused = true;
    focus_calls.push_back(label);
  }
}

void FakeHost::set_title(const WindowLabel& label, const std::string& title) {
  std::lock_guard lock(mutex_);
  if (auto* w = window(label))
    w->title = title;
}

bool FakeHost::evaluate_script(const WindowLabel& label, const std::string& script) {
  {
    std::lock_guard lock(mutex_);
    auto* w = window(label);
    if (w == nullptr)
      return false;
    w->scripts.push_back(script);
  }
  // The lock is already released, so the page may wait for other threads that use the host.
  if (page)
    page(label, script);
  return true;
}

std::optional<std::string> FakeHost::current_url(const WindowLabel& label) {
  std::lock_guard lock(mutex_);
  auto* w = window(label);
  if (w == nullptr)
    return std::nullopt;
  return w->url;
}

int FakeHost::close_requests(const WindowLabel& label) {
  std::lock_guard lock(mutex_);
  const auto* w = window(label);
  return w != nullptr ? w->close_requests : 0;
}

// Only counts the request: the record stays until destroy() erases it.
void FakeHost::close_window(const WindowLabel& label) {
  std::lock_guard lock(mutex_);
  if (auto* w = window(label))
    ++w->close_requests;
}

Result<void> FakeHost::print(const WindowLabel& label) {
  std::lock_guard lock(mutex_);
  // The refusal comes before the lookup. Without it, printing an unknown label succeeds and is
  // counted nowhere.
  if (refuse_print)
    return fail("printing is not available");
  if (auto* w = window(label))
    ++w->print_requests;
  return {};
}

void FakeHost::destroy(const WindowLabel& label) {
  std::lock_guard lock(mutex_);
  windows_.erase(label);
}

// The pointer outlives the lock taken here. Map nodes do not move when other windows are added, so
// it stays valid until destroy() erases this label.
FakeWindow* FakeHost::window(const WindowLabel& label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

std::vector<std::string> FakeHost::scripts_of(const WindowLabel& label) {
  std::lock_guard lock(mutex_);
  auto* w = window(label);
  return w == nullptr ? std::vector<std::string>{} : w->scripts;
}

std::vector<WindowLabel> FakeHost::built_labels() {
  std::lock_guard lock(mutex_);
  return build_order_;
}

std::optional<std::vector<std::string>> FakeDialogs::choose_files_to_open(
    const OpenDialogOptions& options) {
  std::lock_guard lock(mutex);
  open_calls.push_back(options);
  // With no answer left, the dialog behaves as if cancelled.
  if (open_answers.empty())
    return std::nullopt;
  auto answer = open_answers.front();
  open_answers.pop_front();
  return answer;
}

std::optional<std::string> FakeDialogs::choose_file_to_save(const SaveDialogOptions& options) {
  std::lock_guard lock(mutex);
  save_calls.push_back(options);
  if (save_answers.empty())
    return std::nullopt;
  auto answer = save_answers.front();
  save_answers.pop_front();
  return answer;
}

void FakeDialogs::show_warning(const std::string& caption, const std::string& text) {
  std::lock_guard lock(mutex);
  warnings.emplace_back(caption, text);
  warnings_changed_.notify_all();
}

bool FakeDialogs::wait_for_warnings(std::size_t count) {
  std::unique_lock lock(mutex);
  // The predicate is tested under the mutex before any wait, so warnings shown earlier count too.
  return warnings_changed_.wait_for(lock, std::chrono::seconds(30),
                                    [&] { return warnings.size() >= count; });
}

namespace {
std::filesystem::path make_temp_dir() {
  static std::atomic<unsigned> sequence{0};
  std::random_device device;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto candidate = base / ("vantor-test-" + std::to_string(device()) + "-" +
                             std::to_string(sequence.fetch_add(1)));
    // False means the name already exists, and the loop tries another; other errors throw.
    if (std::filesystem::create_directory(candidate))
      return candidate;
  }
}

void remove_tree(const std::filesystem::path& path) {
  // Errors are swallowed because destructors call this, and an exception leaving one would end the
  // program.
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them writable before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // The iterator enters a folder on its next increment, so the folder must be made accessible
    // before that.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path, ignored);
}
}  // namespace

FakeFolders::FakeFolders() : root_(make_temp_dir()) {}
FakeFolders::~FakeFolders() {
  remove_tree(root_);
}

TempDir::TempDir() : path_(make_temp_dir()) {}
TempDir::~TempDir() {
  remove_tree(path_);
}

void CountingRandom::fill(std::span<std::byte> out) {
  std::lock_guard lock(mutex_);
  // The counter runs on between calls: two fills of four bytes give 0 to 3, then 4 to 7. After 255
  // the bytes start again at 0.
  for (auto& b : out)
    b = static_cast<std::byte>(counter_++ & 0xff);
}

std::chrono::steady_clock::time_point ManualClock::steady_now() {
  std::lock_guard lock(mutex_);
  return steady_;
}

std::chrono::system_clock::time_point ManualClock::system_now() {
  std::lock_guard lock(mutex_);
  return system_;
}

void ManualClock::advance(std::chrono::milliseconds by) {
  std::lock_guard lock(mutex_);
  steady_ += by;
  system_ += by;
}

}  // namespace vantor::testing
