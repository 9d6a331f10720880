#include "platform/windows/application/ui_dispatcher.hpp"

#include <chrono>

namespace vantor::windows_edition {
namespace {

constexpr UINT kDrainMessage = WM_APP + 1;
constexpr wchar_t kWindowClass[] = L"kr.vantor.office.ui-dispatcher";

// A batch ends after this long, so input and the web views' own messages are looked at
// between batches however long the queue.
constexpr auto kBatchTime = std::chrono::milliseconds(4);

ATOM register_window_class(WNDPROC procedure) {
  static const ATOM atom = [procedure] {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = procedure;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = kWindowClass;
    return ::RegisterClassExW(&window_class);
  }();
  return atom;
}

}  // namespace

UiDispatcher::UiDispatcher() : ui_thread_(std::this_thread::get_id()) {
  register_window_class(&UiDispatcher::window_procedure);
  // A message-only window: no desktop presence, no broadcasts, only our own messages.
  window_ = ::CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                              ::GetModuleHandleW(nullptr), nullptr);
  if (window_ != nullptr)
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

UiDispatcher::~UiDispatcher() {
  if (window_ != nullptr) {
    ::SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    ::DestroyWindow(window_);
  }
}

void UiDispatcher::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  if (!scheduled_)
    schedule();
}

void UiDispatcher::schedule() {
  // A full message queue (10,000 messages) refuses the post; the tasks then wait for the
  // next post, which tries again.
  scheduled_ = window_ != nullptr && ::PostMessageW(window_, kDrainMessage, 0, 0) != 0;
}

LRESULT CALLBACK UiDispatcher::window_procedure(HWND window, UINT message, WPARAM wparam,
                                                LPARAM lparam) {
  if (message == kDrainMessage) {
    if (auto* self = reinterpret_cast<UiDispatcher*>(::GetWindowLongPtrW(window, GWLP_USERDATA)))
      self->drain();
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// A batch of the tasks queued when it began: tasks posted meanwhile wait for the next drain
// message, behind the input and web view messages already queued. Whenever a task is taken
// while others wait, a drain message for them is queued before the task runs: a task that
// runs a nested message loop (a dialog, the wait for a new web view) then does not hold up
// the tasks behind it, and the single queue keeps the order of posting.
void UiDispatcher::drain() {
  const auto deadline = std::chrono::steady_clock::now() + kBatchTime;
  std::size_t batch = 0;
  {
    std::lock_guard lock(mutex_);
    scheduled_ = false;  // this message is being handled
    batch = tasks_.size();
  }
  for (; batch > 0; --batch) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty())
        break;  // a nested message loop ran them
      task = std::move(tasks_.front());
      tasks_.pop_front();
      if (!tasks_.empty() && !scheduled_)
        schedule();
    }
    task();
    if (std::chrono::steady_clock::now() >= deadline)
      break;
  }
  std::lock_guard lock(mutex_);
  if (!tasks_.empty() && !scheduled_)
    schedule();
}

}  // namespace vantor::windows_edition
