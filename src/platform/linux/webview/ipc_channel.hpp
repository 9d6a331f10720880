#pragma once

#include <webkit2/webkit2.h>

#include <functional>

#include "core/bridge/command_call.hpp"
#include "platform/linux/application/ui_dispatcher.hpp"

namespace vantor::linux_edition {

// Turns a call from the web process extension into a CommandCall for `label`, hands it
// to `dispatch`, and sends the answer back as the message's reply on the UI thread.
// Returns false for messages that are not calls.
// Threads: UI thread (the responder it creates may be called from any thread).
bool handle_user_message(WebKitUserMessage* message, const WindowLabel& label,
                         const std::function<void(CommandCall, Responder)>& dispatch,
                         UiDispatcher& ui);

}  // namespace vantor::linux_edition
