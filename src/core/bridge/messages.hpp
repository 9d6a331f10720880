#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/ports/ports.hpp"
#include "core/shell/shell.hpp"
#include "core/shell/windows.hpp"
#include "core/text/json_text.hpp"

namespace vantor {

// The exact script texts the shell evaluates in a page (the close question's is with the
// close handshake).
std::string push_script(std::string_view kind, const nlohmann::json& payload);
std::string drag_state_script(bool on);
extern const std::string_view kUpdateNotConfiguredScript;

// Shell-to-page messages and page-load bookkeeping.
//
// Threads: push and set_drag_state from any thread; on_page_committed and on_page_loaded on
// the UI thread.
class Messenger {
 public:
  Messenger(Shell& shell, Ports ports, Windows& windows);

  // Evaluates the push script in the window, without waiting and without queueing.
  void push(const WindowLabel& label, std::string_view kind, const nlohmann::json& payload);
  void set_drag_state(const WindowLabel& label, bool on);
  // A new main document replaced the window's page (its first bytes arrived; its scripts
  // have not run yet). What the old page reported goes with it.
  void on_page_committed(const WindowLabel& label);
  // The main document of the window finished loading.
  void on_page_loaded(const WindowLabel& label);

 private:
  Shell& shell_;
  Ports ports_;
  Windows& windows_;
};

}  // namespace vantor
