#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace vantor::windows_edition {

// The one way onto the UI thread (the thread that runs the Win32 message loop, where every
// window and web view call happens). Tasks run in the order they were posted, whatever
// thread posted them, from a message of a message-only window of this object's own: they run
// under the thread's message loop and under any nested one (a modal dialog, a print dialog).
//
// Threads: construct and destroy on the UI thread; post and run_and_wait from any thread.
// Tasks still queued when it is destroyed never run; posting after that is not allowed.
class UiDispatcher {
 public:
  UiDispatcher();
  ~UiDispatcher();
  UiDispatcher(const UiDispatcher&) = delete;
  UiDispatcher& operator=(const UiDispatcher&) = delete;

  // Queues a task; never blocks, never runs the task inline.
  void post(std::function<void()> task);
  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

  // Runs `work` on the UI thread and returns its result: directly when already there (the
  // UI thread never waits for itself), else posted and waited for. Callers must not hold
  // locks the UI thread may need.
  template <class Work>
  auto run_and_wait(Work work) -> std::invoke_result_t<Work> {
    using Value = std::invoke_result_t<Work>;
    if (on_ui_thread())
      return work();
    auto task = std::make_shared<std::packaged_task<Value()>>(std::move(work));
    auto result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
  }

 private:
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void drain();
  void schedule();  // caller holds mutex_

  std::thread::id ui_thread_;
  HWND window_ = nullptr;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;  // a drain message is queued and has not begun
};

}  // namespace vantor::windows_edition
