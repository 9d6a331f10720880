#include "platform/linux/ui_dispatcher.hpp"

namespace vantor::linux_edition {

UiDispatcher::UiDispatcher() : ui_thread_(std::this_thread::get_id()) {}

void UiDispatcher::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  if (!scheduled_) {
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &UiDispatcher::drain, this, nullptr);
  }
}

// One task per dispatch, with the next source added before the task runs: a task that
// spins a nested main loop (a print dialog) then does not hold up the tasks behind it,
// and the single queue keeps the order of posting.
gboolean UiDispatcher::drain(gpointer data) {
  auto* self = static_cast<UiDispatcher*>(data);
  std::function<void()> task;
  {
    std::lock_guard lock(self->mutex_);
    if (self->tasks_.empty()) {
      self->scheduled_ = false;
      return G_SOURCE_REMOVE;
    }
    task = std::move(self->tasks_.front());
    self->tasks_.pop_front();
    if (self->tasks_.empty()) {
      self->scheduled_ = false;
    } else {
      g_idle_add_full(G_PRIORITY_DEFAULT, &UiDispatcher::drain, self, nullptr);
    }
  }
  task();
  return G_SOURCE_REMOVE;
}

}  // namespace vantor::linux_edition
