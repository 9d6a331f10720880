#pragma once

#include <string>
#include <vector>

#include "core/bridge/messages.hpp"
#include "core/documents/opener.hpp"
#include "core/ports/ports.hpp"
#include "core/shell/close_handshake.hpp"
#include "core/shell/shell.hpp"
#include "core/shell/windows.hpp"

namespace vantor {

// What the host reports about one window. Drags are of files from other applications;
// the page's own drags inside itself never come here.
struct WindowEvent {
  enum class Kind {
    close_requested,
    destroyed,
    focus_gained,
    focus_lost,
    files_entered,
    files_over,
    files_left,
    files_dropped,
    other,  // resized, moved, scale factor or theme changed
  };
  Kind kind = Kind::other;
  std::vector<std::string> paths;  // files_dropped only
};

// The shell's handling of what the desktop does to its windows.
//
// Threads: on_window_event on the UI thread; it never blocks. Documents open on a thread
// of their own and the close question is asked on another.
class SystemEvents {
 public:
  SystemEvents(Shell& shell, Windows& windows, Messenger& messenger, DocumentOpener& opener,
               CloseHandshake& close_handshake);

  // Prevent only ever answers a close request.
  CloseDecision on_window_event(const WindowLabel& label, const WindowEvent& event);

 private:
  void on_destroyed(const WindowLabel& label);

  Shell& shell_;
  Windows& windows_;
  Messenger& messenger_;
  DocumentOpener& opener_;
  CloseHandshake& close_handshake_;
};

}  // namespace vantor
