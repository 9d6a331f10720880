/*
 * Turns a call message from the web process into a CommandCall and sends the command's answer back
 * as the reply to that message. handle_user_message checks and unpacks the message, then gives
 * dispatch the call together with a responder; send_answer picks the JSON, bytes or error reply.
 * The message is referenced until its reply is sent, so the answer may come later and from another
 * thread.
 */
#include "platform/linux/ipc_channel.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/linux/ipc_protocol.hpp"
#include "platform/linux/posix_file_system.hpp"

namespace vantor::linux_edition {
namespace {

// A body from the web process arrives as a memfd; it is sealed before use, so the
// bytes the shell checks are the bytes it writes and a mapping cannot fault.
SharedBytes adopt_body(GUnixFDList* fds) {
  // Any other count yields null, which the caller answers with a refusal.
  if (fds == nullptr || g_unix_fd_list_get_length(fds) != 1)
    return nullptr;
  GError* error = nullptr;
  const int fd = g_unix_fd_list_get(fds, 0, &error);  // a duplicate we own
  if (fd < 0) {
    g_clear_error(&error);
    return nullptr;
  }
  auto bytes = memfd_bytes_from_fd(fd);
  return bytes ? *bytes : nullptr;
}

// A descriptor of a sealed memfd with the answer's bytes, for the reply to own.
int sealed_memfd_for(const Bytes& bytes) {
  // The duplicate refers to the same memory file, so no bytes are copied and closing it leaves the
  // original open.
  if (bytes.native_handle() >= 0)
    return fcntl(bytes.native_handle(), F_DUPFD_CLOEXEC, 0);
  auto copy = memfd_bytes_copy(bytes.view());
  if (!copy)
    return -1;
  // The copy closes its own descriptor on return; the duplicate keeps the memory file alive for
  // the reply.
  return fcntl((*copy)->fd(), F_DUPFD_CLOEXEC, 0);
}

void reply(WebKitUserMessage* call, WebKitUserMessage* answer) {
  webkit_user_message_send_reply(call, answer);  // sinks the floating answer
}

void send_answer(WebKitUserMessage* call, CommandAnswer answer) {
  if (auto* json = std::get_if<nlohmann::json>(&answer)) {
    // Invalid UTF-8 in the answer becomes replacement characters; the default handler would throw,
    // and a GVariant string must be valid UTF-8.
    const std::string text = json->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    reply(call, webkit_user_message_new(ipc::kReplyJson, g_variant_new("(s)", text.c_str())));
    return;
  }
  if (auto* failure = std::get_if<CommandFailure>(&answer)) {
    reply(call,
          webkit_user_message_new(ipc::kReplyError, g_variant_new("(s)", failure->text.c_str())));
    return;
  }
  const SharedBytes& bytes = std::get<SharedBytes>(answer);
  // Null bytes and a failed copy or duplicate all end as -1, answered with the error text "read".
  const int fd = bytes ? sealed_memfd_for(*bytes) : -1;
  if (fd < 0) {
    reply(call, webkit_user_message_new(ipc::kReplyError, g_variant_new("(s)", "read")));
    return;
  }
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);  // takes the fd
  reply(call,
        webkit_user_message_new_with_fd_list(
            ipc::kReplyBytes, g_variant_new("(t)", static_cast<guint64>(bytes->size())), fds));
  g_object_unref(fds);
}

}  // namespace

bool handle_user_message(WebKitUserMessage* message, const WindowLabel& label,
                         const std::function<void(CommandCall, Responder)>& dispatch,
                         UiDispatcher& ui) {
  const char* name = webkit_user_message_get_name(message);
  if (name == nullptr || std::string(name) != ipc::kCallMessage)
    return false;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  // Balanced by one unref on each path: release() for the refusals below, the responder otherwise.
  // The responder must therefore run exactly once.
  g_object_ref(message);
  auto release = [message] { g_object_unref(message); };
  // Checked before unpacking, because g_variant_get requires a format that matches the value's
  // type.
  if (parameters == nullptr ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE(ipc::kCallFormat))) {
    send_answer(message, CommandFailure{kRefusedInvalidArgument});
    release();
    return true;
  }

  const gchar* command = nullptr;
  const gchar* json_text = nullptr;
  const gchar* frame_url = nullptr;
  GVariantIter* headers = nullptr;
  gboolean has_body = FALSE;
  // The &s strings point into the message's parameters and are not freed; the header iterator is
  // ours to free.
  g_variant_get(parameters, "(&s&s&sa{ss}b)", &command, &json_text, &frame_url, &headers,
                &has_body);

  CommandCall call;
  call.name = command;
  call.label = label;
  call.frame_url = frame_url;
  const gchar* header_name = nullptr;
  const gchar* header_value = nullptr;
  while (g_variant_iter_loop(headers, "{&s&s}", &header_name, &header_value)) {
    // Lower-cased so that lookups need one spelling: "Content-Type" is stored as "content-type".
    gchar* lower = g_ascii_strdown(header_name, -1);
    call.headers[lower] = header_value;
    g_free(lower);
  }
  g_variant_iter_free(headers);

  if (has_body) {
    call.raw_body = adopt_body(webkit_user_message_get_fd_list(message));
    if (!call.raw_body) {
      send_answer(message, CommandFailure{kRefusedInvalidArgument});
      release();
      return true;
    }
  } else {
    // With exceptions off, malformed text gives a discarded value, refused below.
    auto parsed = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
      send_answer(message, CommandFailure{kRefusedInvalidArgument});
      release();
      return true;
    }
    call.arguments = std::move(parsed);
  }

  // The reply must leave from the UI thread, whichever thread answers.
  auto responder = [message, &ui](CommandAnswer answer) {
    if (ui.on_ui_thread()) {
      send_answer(message, std::move(answer));
      g_object_unref(message);
      return;
    }
    // The shared pointer keeps the posted closure copyable and lets it move the answer out, though
    // its captures are const.
    auto shared = std::make_shared<CommandAnswer>(std::move(answer));
    ui.post([message, shared] {
      send_answer(message, std::move(*shared));
      g_object_unref(message);
    });
  };
  dispatch(std::move(call), std::move(responder));
  return true;
}

}  // namespace vantor::linux_edition
