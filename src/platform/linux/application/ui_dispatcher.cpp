#include "platform/linux/application/ui_dispatcher.hpp"

#include <chrono>

namespace vantor::linux_edition {
namespace {

// WebKit hands the UI thread the messages of its web processes (among them every call a page
// makes) and runs its own timers at this priority; a higher one would let a busy queue of ours
// hold them back for as long as it stays full, so a window flooding the shell with calls could
// keep another window's calls from even arriving.
constexpr int kPriority = G_PRIORITY_HIGH_IDLE;

// A batch ends after this long, so input and WebKit's messages are looked at between batches
// however long the queue.
constexpr auto kBatchTime = std::chrono::milliseconds(4);

}  // namespace

UiDispatcher::UiDispatcher() : ui_thread_(std::this_thread::get_id()) {}

UiDispatcher::~UiDispatcher() {
  std::lock_guard lock(mutex_);
  if (scheduled_)
    g_source_remove(source_);
}

void UiDispatcher::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  if (!scheduled_) {
    scheduled_ = true;
    source_ = g_idle_add_full(kPriority, &UiDispatcher::drain, this, nullptr);
  }
}

// A batch of the tasks queued when it began: tasks posted meanwhile wait for the next turn of
// the main loop, after WebKit's own work. Whenever a task is taken while others wait, a source
// for them is added before the task runs: a task that spins a nested main loop (a print dialog)
// then does not hold up the tasks behind it, and the single queue keeps the order of posting.
gboolean UiDispatcher::drain(gpointer data) {
  auto* self = static_cast<UiDispatcher*>(data);
  const auto deadline = std::chrono::steady_clock::now() + kBatchTime;
  std::size_t batch = 0;
  {
    std::lock_guard lock(self->mutex_);
    self->scheduled_ = false;  // this source ends with this dispatch
    batch = self->tasks_.size();
  }
  for (; batch > 0; --batch) {
    std::function<void()> task;
    {
      std::lock_guard lock(self->mutex_);
      if (self->tasks_.empty())
        break;  // a nested main loop ran them
      task = std::move(self->tasks_.front());
      self->tasks_.pop_front();
      if (!self->tasks_.empty() && !self->scheduled_) {
        self->scheduled_ = true;
        self->source_ = g_idle_add_full(kPriority, &UiDispatcher::drain, self, nullptr);
      }
    }
    task();
    if (std::chrono::steady_clock::now() >= deadline)
      break;
  }
  return G_SOURCE_REMOVE;
}

}  // namespace vantor::linux_edition
