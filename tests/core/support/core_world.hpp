#pragma once

// The core assembled on fake ports, as the setup step assembles it on real ones: the one
// fixture that the shell, bridge and document tests build on.

#include <stdexcept>
#include <utility>

#include "core/app/page_commands.hpp"
#include "core/app/page_recovery.hpp"
#include "core/app/system_events.hpp"
#include "core/app_identity.hpp"
#include "core/bridge/commands.hpp"
#include "core/bridge/messages.hpp"
#include "core/documents/opener.hpp"
#include "core/shell/close_handshake.hpp"
#include "core/shell/shell.hpp"
#include "core/shell/windows.hpp"
#include "fake_ports.hpp"
#include "platform_services.hpp"

namespace vantor::testing {

struct CoreWorld {
  explicit CoreWorld(PageScripts scripts = {}) : windows(shell, ports, std::move(scripts)) {}

  FakeHost host;
  FakeDialogs dialogs;
  FakeFolders folders;
  PlatformFileSystem files;
  CountingRandom random;
  ManualClock clock;
  PlatformTextCase text_case;
  Ports ports{host, dialogs, folders, files, random, clock, text_case};
  Shell shell;
  Windows windows;
  Messenger messenger{shell, ports, windows};
  DocumentOpener opener{shell, ports, windows, messenger};
  CloseHandshake close_handshake{shell, ports, windows};
  PageCommands page_commands{shell, ports, windows, messenger, opener, close_handshake};
  Commands& commands = page_commands.commands;
  SystemEvents events{shell, windows, messenger, opener, close_handshake};
  // Reopens documents on the calling thread, so a test sees the result when the call returns.
  PageRecovery recovery{shell,     ports,  windows,
                        messenger, opener, [](std::function<void()> task) { task(); }};

  WindowLabel open_window() {
    auto label = windows.create_window();
    if (!label)
      throw std::runtime_error(label.error().message);
    return *label;
  }

  // The host destroys the window and reports it, as a real window's end goes.
  void destroy_window(const WindowLabel& label) {
    host.destroy(label);
    events.on_window_event(label, WindowEvent{WindowEvent::Kind::destroyed, {}});
  }
};

// A call as the transport delivers it from a page of the app origin.
inline CommandCall make_call(std::string name, std::optional<nlohmann::json> arguments,
                             WindowLabel label = "main") {
  CommandCall call;
  call.name = std::move(name);
  call.label = std::move(label);
  call.frame_url = std::string(kStartUrl);
  call.arguments = std::move(arguments);
  return call;
}

}  // namespace vantor::testing
