#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>

namespace vantor::linux_edition {

// The one way onto the UI thread (the thread that runs the GLib main loop). Tasks run
// in the order they were posted, whatever thread posted them.
//
// Threads: construct and destroy on the UI thread; post and run_and_wait from any thread.
// Tasks still queued when it is destroyed never run.
class UiDispatcher {
 public:
  UiDispatcher();
  ~UiDispatcher();
  UiDispatcher(const UiDispatcher&) = delete;
  UiDispatcher& operator=(const UiDispatcher&) = delete;

  void post(std::function<void()> task);
  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }

  // Runs `work` on the UI thread and returns its result: directly when already there,
  // else posted and waited for. Callers must not hold locks the UI thread may need.
  template <class Work>
  auto run_and_wait(Work work) -> std::invoke_result_t<Work> {
    using Value = std::invoke_result_t<Work>;
    if (on_ui_thread())
      return work();
    std::packaged_task<Value()> task(std::move(work));
    auto result = task.get_future();
    auto shared = std::make_shared<std::packaged_task<Value()>>(std::move(task));
    post([shared] { (*shared)(); });
    return result.get();
  }

 private:
  static gboolean drain(gpointer self);

  std::thread::id ui_thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;  // a source for the queue is attached and has not begun
  guint source_ = 0;
};

}  // namespace vantor::linux_edition
