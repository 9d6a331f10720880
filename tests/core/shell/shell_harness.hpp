#pragma once

// The shell's services wired to fake ports, as the setup step wires them to real ones,
// plus helpers to call commands the way the transport does.

#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/app_identity.hpp"
#include "core/bridge/commands.hpp"
#include "core/bridge/messages.hpp"
#include "core/documents/opener.hpp"
#include "core/shell/shell.hpp"
#include "core/shell/windows.hpp"
#include "core_world.hpp"

namespace vantor::testing {

inline const PageScripts kTestScripts{"/*compat*/", "/*bridge*/", ""};

struct ShellHarness : CoreWorld {
  explicit ShellHarness(PageScripts scripts = kTestScripts) : CoreWorld(std::move(scripts)) {}

  // Runs a lambda on the window's record under the window-map lock.
  template <class F>
  auto with_record(const WindowLabel& label, F f) {
    std::lock_guard lock(shell.window_map_mutex);
    return f(shell.windows.at(label));
  }

  std::string title_of(const WindowLabel& label) { return host.window(label)->title; }
};

// The answer as one comparable text: "json:<compact json>", "bytes:<size>" or
// "failure:<text>".
inline std::string describe(const CommandAnswer& answer) {
  if (const auto* json = std::get_if<nlohmann::json>(&answer))
    return "json:" + json->dump();
  if (const auto* bytes = std::get_if<SharedBytes>(&answer)) {
    return "bytes:" + std::to_string(*bytes ? (*bytes)->size() : 0);
  }
  return "failure:" + std::get<CommandFailure>(answer).text;
}

struct Dispatched {
  std::string answer;  // as described above
  bool answered_before_return = false;
  bool answered_on_calling_thread = false;
};

// Dispatches and waits for the one answer, wherever it comes from.
inline Dispatched dispatch_and_wait(Commands& commands, CommandCall call) {
  auto promise = std::make_shared<std::promise<std::pair<std::string, std::thread::id>>>();
  auto future = promise->get_future();
  commands.dispatch(std::move(call), [promise](CommandAnswer answer) {
    promise->set_value({describe(answer), std::this_thread::get_id()});
  });
  Dispatched result;
  result.answered_before_return =
      future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  auto [answer, thread] = future.get();
  result.answer = answer;
  result.answered_on_calling_thread = thread == std::this_thread::get_id();
  return result;
}

}  // namespace vantor::testing
