#include "platform/linux/webview/ipc_channel.hpp"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/files/leased_file_bytes.hpp"
#include "platform/linux/files/posix_file_system.hpp"
#include "platform/linux/webview/call_lanes.hpp"
#include "platform/linux/webview/ipc_protocol.hpp"
#include "platform/linux/webview/remote_body.hpp"

namespace vantor::linux_edition {
namespace {

static_assert(ipc::kArgumentTextLimit == kArgumentTextLimit);

// A descriptor of a sealed memfd with the answer's bytes, for the reply to own.
int sealed_memfd_for(const Bytes& bytes) {
  if (bytes.native_handle() >= 0)
    return fcntl(bytes.native_handle(), F_DUPFD_CLOEXEC, 0);
  auto copy = memfd_bytes_copy(bytes.view());
  if (!copy)
    return -1;
  return fcntl((*copy)->fd(), F_DUPFD_CLOEXEC, 0);
}

void reply(WebKitUserMessage* call, WebKitUserMessage* answer) {
  webkit_user_message_send_reply(call, answer);  // sinks the floating answer
}

// A file kept under a lease goes through a pipe: the web process, which parses untrusted
// documents, gets no descriptor of the user's file, and the bytes leave the file while the
// page reads them instead of being copied whole first.
void send_stream(WebKitUserMessage* call, std::shared_ptr<const LeasedFileBytes> bytes) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    reply(call, webkit_user_message_new(ipc::kReplyError, g_variant_new("(s)", "read")));
    return;
  }
  // Fewer turns between the two processes; where the user's pipe allowance is spent the
  // pipe keeps its default size.
  fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
  const auto size = static_cast<guint64>(bytes->size());
  stream_in_background(std::move(bytes), ends[1], ipc::kStreamIntact);
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[0], 1);  // takes the read end
  reply(call,
        webkit_user_message_new_with_fd_list(ipc::kReplyStream, g_variant_new("(t)", size), fds));
  g_object_unref(fds);
}

void send_answer(WebKitUserMessage* call, CommandAnswer answer) {
  if (auto* json = std::get_if<nlohmann::json>(&answer)) {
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
  if (auto leased = std::dynamic_pointer_cast<const LeasedFileBytes>(bytes)) {
    send_stream(call, std::move(leased));
    return;
  }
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

// Over the write channel once the call's reply has gone as the write request.
void send_answer_on(BodyChannel& channel, const CommandAnswer& answer) {
  if (const auto* json = std::get_if<nlohmann::json>(&answer)) {
    channel.send_answer(ipc::kChannelJson,
                        json->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } else if (const auto* failure = std::get_if<CommandFailure>(&answer)) {
    channel.send_answer(ipc::kChannelError, failure->text);
  } else {
    channel.send_answer(ipc::kChannelError, "read");  // no command answers a body with bytes
  }
}

// Asks the web process for the body: the call's reply carries the pipe's write end and the
// channel. The list takes both and goes with the sent reply, so this process keeps no copy of
// the write end: the pipe then ends when the web process closes its end or dies.
void send_write_request(WebKitUserMessage* call, int pipe, int channel) {
  const int fds[2] = {pipe, channel};
  GUnixFDList* list = g_unix_fd_list_new_from_array(fds, 2);  // takes both
  reply(call, webkit_user_message_new_with_fd_list(ipc::kReplyWriteBody, nullptr, list));
  g_object_unref(list);
}

// Calls are read (their JSON argument parsed, their body adopted) off the UI thread, one
// lane per window taking turns, and dispatched in their order within the window: a large
// argument never holds the UI thread, and a page flooding the shell with calls holds up
// other windows' calls only by a few of its own. It lives as long as the process.
CallLanes& call_lanes(UiDispatcher& ui) {
  static auto* const lanes =
      new CallLanes([&ui](std::function<void()> step) { ui.post(std::move(step)); });
  return *lanes;
}

}  // namespace

bool handle_user_message(WebKitUserMessage* message, const WindowLabel& label,
                         const std::function<void(CommandCall, Responder)>& dispatch,
                         UiDispatcher& ui) {
  const char* name = webkit_user_message_get_name(message);
  if (name == nullptr || std::string(name) != ipc::kCallMessage)
    return false;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  g_object_ref(message);
  auto refuse = [message] {
    send_answer(message, CommandFailure{kRefusedInvalidArgument});
    g_object_unref(message);
  };
  if (parameters == nullptr ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE(ipc::kCallFormat))) {
    refuse();
    return true;
  }
  // Measured before a byte of them is copied: a string's serialised size is its length
  // plus its terminator.
  const auto child_size = [parameters](gsize index) {
    GVariant* child = g_variant_get_child_value(parameters, index);
    const gsize size = g_variant_get_size(child);
    g_variant_unref(child);
    return size;
  };
  GVariant* header_array = g_variant_get_child_value(parameters, 3);
  const gsize header_count = g_variant_n_children(header_array);
  g_variant_unref(header_array);
  const gsize name_size = child_size(0);
  const gsize json_size = child_size(1);
  const gsize headers_size = child_size(3);
  if (name_size > ipc::kCommandNameLimit + 1 || json_size > kArgumentTextLimit + 1 ||
      headers_size > ipc::kHeadersSizeLimit || header_count > ipc::kHeaderCountLimit) {
    refuse();
    return true;
  }

  const gchar* command = nullptr;
  const gchar* json_text = nullptr;
  const gchar* frame_url = nullptr;
  GVariantIter* headers = nullptr;
  gboolean has_body = FALSE;
  guint64 body_size = 0;
  g_variant_get(parameters, "(&s&s&sa{ss}bt)", &command, &json_text, &frame_url, &headers,
                &has_body, &body_size);

  CommandCall call;
  call.name = command;
  call.label = label;
  call.frame_url = frame_url;
  const gchar* header_name = nullptr;
  const gchar* header_value = nullptr;
  while (g_variant_iter_loop(headers, "{&s&s}", &header_name, &header_value)) {
    gchar* lower = g_ascii_strdown(header_name, -1);
    call.headers[lower] = header_value;
    g_free(lower);
  }
  g_variant_iter_free(headers);

  // The reply must leave from the UI thread, whichever thread answers; once it went as
  // the write request of a raw body, the answer takes the body's channel instead.
  auto channel = std::make_shared<BodyChannel>();
  auto responder = [message, channel, &ui](CommandAnswer answer) {
    if (channel->in_use()) {
      send_answer_on(*channel, answer);
      ui.post([message] { g_object_unref(message); });
      return;
    }
    if (ui.on_ui_thread()) {
      send_answer(message, std::move(answer));
      g_object_unref(message);
      return;
    }
    auto shared = std::make_shared<CommandAnswer>(std::move(answer));
    ui.post([message, shared] {
      send_answer(message, std::move(*shared));
      g_object_unref(message);
    });
  };
  // The text stays valid while the message lives, and the responder keeps it alive. Its
  // length is taken from the text itself: GVariant gives "" for a malformed string.
  const std::string_view arguments_text(json_text);
  call_lanes(ui).submit(
      label,
      [message, has_body, body_size, channel, arguments_text, call = std::move(call),
       responder = std::move(responder), dispatch, &ui]() mutable -> std::function<void()> {
        try {
          if (has_body) {
            // The message stays alive until the responder runs, which is after any write.
            call.raw_body = std::make_shared<RemoteBody>(
                body_size, channel, [message, &ui](int pipe, int channel_end) {
                  ui.post([message, pipe, channel_end] {
                    send_write_request(message, pipe, channel_end);
                  });
                  return true;
                });
          } else if (auto parsed = parse_argument_text(arguments_text)) {
            call.arguments = std::move(*parsed);
          }
        } catch (const std::exception&) {
          // Out of memory, as a rule: the call is refused like a malformed one.
        }
        if (!call.raw_body && !call.arguments) {
          responder(CommandFailure{kRefusedInvalidArgument});
          return {};
        }
        auto shared = std::make_shared<std::pair<CommandCall, Responder>>(std::move(call),
                                                                          std::move(responder));
        return [shared, dispatch = std::move(dispatch)] {
          dispatch(std::move(shared->first), std::move(shared->second));
        };
      });
  return true;
}

}  // namespace vantor::linux_edition
