#include "core/app/system_events.hpp"

#include <mutex>
#include <thread>
#include <utility>

namespace vantor {

SystemEvents::SystemEvents(Shell& shell, Windows& windows, Messenger& messenger,
                           DocumentOpener& opener, CloseHandshake& close_handshake)
    : shell_(shell),
      windows_(windows),
      messenger_(messenger),
      opener_(opener),
      close_handshake_(close_handshake) {}

CloseDecision SystemEvents::on_window_event(const WindowLabel& label, const WindowEvent& event) {
  using Kind = WindowEvent::Kind;
  switch (event.kind) {
    case Kind::close_requested:
      return close_handshake_.on_close_requested(label);
    case Kind::destroyed:
      on_destroyed(label);
      break;
    case Kind::focus_gained:
      windows_.on_focus_gained(label);
      break;
    case Kind::files_entered:
      messenger_.set_drag_state(label, true);
      break;
    case Kind::files_left:
      messenger_.set_drag_state(label, false);
      break;
    case Kind::files_dropped: {
      messenger_.set_drag_state(label, false);
      // Every dropped path goes to the opener, which counts the unsupported ones as
      // failures; reading may take long, so never here on the UI thread.
      std::thread([this, label, paths = event.paths] {
        opener_.open_paths(paths, label, /*quiet=*/false);
      }).detach();
      break;
    }
    case Kind::focus_lost:
    case Kind::files_over:
    case Kind::other:
      break;
  }
  return CloseDecision::proceed;
}

void SystemEvents::on_destroyed(const WindowLabel& label) {
  // Each step takes its own lock alone.
  if (std::optional<WindowRecord> record = windows_.take_record(label)) {
    // Whoever waits to close this window may stop waiting: it is gone.
    if (record->close_question)
      answer_close(*record->close_question, true);
  }
  opener_.discard_pending_opens(label);
  windows_.forget_focus(label);
  {
    // Update messages then go to whichever window is active.
    std::lock_guard lock(shell_.update_mutex);
    if (shell_.update_window == label)
      shell_.update_window.reset();
  }
}

}  // namespace vantor
