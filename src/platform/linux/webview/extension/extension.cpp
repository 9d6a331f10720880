// The web process side of the page's invoke function. WebKit loads this module into every
// web process; it installs window.__vantorInvoke in main frames of the app origin and
// carries each call to the UI process as a WebKitUserMessage (the wire format is in
// ipc_protocol.hpp). Reading the page's arguments, answers with bytes and the writing of raw
// bodies live beside this file.
//
// Everything here runs on the web process's main thread, where JavaScriptCore and the
// message callbacks live, except the one place that fills a reply buffer the page cannot
// see yet and the release of a reply's memory, which the engine may call on any thread.
//
// Reaching an ArrayBuffer's memory through the C API (jsc_value_array_buffer_get_data,
// jsc_value_typed_array_get_data) locks that buffer for good: the page can never transfer it
// again (postMessage and structuredClone with a transfer list throw, transfer() copies). The
// web office hands document bytes to its worker by transferring them, so these files only ever
// reach the memory of arrays they made themselves and never give the page one of those.

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/linux/webview/extension/app_origin.hpp"
#include "platform/linux/webview/extension/body_writer.hpp"
#include "platform/linux/webview/extension/fd_bytes.hpp"
#include "platform/linux/webview/extension/jsc_support.hpp"
#include "platform/linux/webview/extension/page_arguments.hpp"
#include "platform/linux/webview/extension/reply_bytes.hpp"
#include "platform/linux/webview/ipc_protocol.hpp"

namespace {

namespace ipc = vantor::ipc;
using namespace vantor::web_extension;

// The origin whose main frames get the function; unset (no page gets it) until the UI process
// has told us, so a misconfigured start fails closed.
std::optional<Origin> app_origin;

// ---------------------------------------------------------------------------------------------
// Where a function lives. Weak, because the function may outlive its page and frame (a page
// script can keep it), and it must never keep them alive.

struct Binding {
  Binding(WebKitWebPage* page, WebKitFrame* frame) {
    g_weak_ref_init(&this->page, page);
    g_weak_ref_init(&this->frame, frame);
  }
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;
  ~Binding() {
    g_weak_ref_clear(&page);
    g_weak_ref_clear(&frame);
  }

  GWeakRef page;
  GWeakRef frame;
};

void delete_binding(gpointer binding) {
  delete static_cast<Binding*>(binding);
}

// Each page's current document, counted up whenever a new one gets its window object: a call
// whose document has gone (a reload, a navigation) must not write its body any more.
std::map<guint64, std::uint64_t> documents;

void keep_settlers(JSCValue* resolve, JSCValue* reject, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  call->resolve = add_ref(resolve);
  call->reject = add_ref(reject);
}

// ---------------------------------------------------------------------------------------------
// Answers.

bool parameters_are(GVariant* parameters, const char* type) {
  return parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE(type));
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  Call call(static_cast<PendingCall*>(data));
  GError* error = nullptr;
  GRef<WebKitUserMessage> reply(
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error));
  if (!reply) {
    // The view is gone, or nobody handled the message.
    g_clear_error(&error);
    reject_bridge(std::move(call));
    return;
  }
  const char* name = webkit_user_message_get_name(reply.get());
  GVariant* parameters = webkit_user_message_get_parameters(reply.get());

  if (g_strcmp0(name, ipc::kReplyJson) == 0 && parameters_are(parameters, "(s)")) {
    const char* json = nullptr;
    g_variant_get(parameters, "(&s)", &json);
    resolve_with_json(std::move(call), json);
    return;
  }
  if (g_strcmp0(name, ipc::kReplyError) == 0 && parameters_are(parameters, "(s)")) {
    const char* text = nullptr;
    g_variant_get(parameters, "(&s)", &text);
    reject_with(std::move(call), plain_error(text));
    return;
  }
  const bool file = g_strcmp0(name, ipc::kReplyBytes) == 0;
  if ((file || g_strcmp0(name, ipc::kReplyStream) == 0) && parameters_are(parameters, "(t)")) {
    guint64 size = 0;
    g_variant_get(parameters, "(t)", &size);
    GUnixFDList* fds = webkit_user_message_get_fd_list(reply.get());
    if (fds == nullptr || g_unix_fd_list_get_length(fds) != 1) {
      reject_bridge(std::move(call));  // the list closes whatever it holds
      return;
    }
    // A duplicate of our own; the list closes its copy when the reply goes.
    UniqueFd fd(g_unix_fd_list_get(fds, 0, nullptr));
    if (!fd.valid()) {
      reject_bridge(std::move(call));
      return;
    }
    if (file)
      receive_bytes(std::move(call), std::move(fd), size);
    else
      receive_stream(std::move(call), std::move(fd), size);
    return;
  }
  if (g_strcmp0(name, ipc::kReplyWriteBody) == 0 && call->body_buffer) {
    GUnixFDList* fds = webkit_user_message_get_fd_list(reply.get());
    if (fds == nullptr || g_unix_fd_list_get_length(fds) != 2) {
      reject_bridge(std::move(call));
      return;
    }
    // Taken from the list rather than duplicated: no copy of the pipe's end may linger in the
    // reply, or the shell would not see the pipe end when we close ours.
    gint count = 0;
    gint* taken = g_unix_fd_list_steal_fds(fds, &count);
    UniqueFd pipe(count == 2 ? taken[0] : -1);
    UniqueFd channel(count == 2 ? taken[1] : -1);
    g_free(taken);
    if (!pipe.valid() || !channel.valid()) {
      reject_bridge(std::move(call));
      return;
    }
    const auto current = documents.find(call->page_id);
    const bool document_current = current != documents.end() && current->second == call->document;
    write_body(std::move(call), std::move(pipe), std::move(channel), document_current);
    return;
  }
  reject_bridge(std::move(call));
}

// ---------------------------------------------------------------------------------------------
// The call itself.

void send_call(Call call, WebKitWebPage* page, const std::string& name, Body body,
               const std::string& frame_url, const Headers& headers) {
  GVariantBuilder header_builder;
  g_variant_builder_init(&header_builder, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [header, value] : headers) {
    g_variant_builder_add(&header_builder, "{ss}", header.c_str(), value.c_str());
  }
  const gboolean has_raw_body = body.raw();
  GVariant* parameters =
      g_variant_new(ipc::kCallFormat, name.c_str(), body.json.c_str(), frame_url.c_str(),
                    &header_builder, has_raw_body, static_cast<guint64>(body.size));
  // The bytes stay where they are until the shell has made their file and asks for them.
  call->body_buffer = std::move(body.buffer);
  call->body_offset = body.offset;
  call->body_size = body.size;
  call->page_id = webkit_web_page_get_id(page);
  const auto current = documents.find(call->page_id);
  call->document = current != documents.end() ? current->second : 0;
  WebKitUserMessage* message = webkit_user_message_new(ipc::kCallMessage, parameters);
  // The message is floating and consumed; the task behind the send holds the page until the
  // reply (or the failure) arrives, and calls on_reply exactly once.
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, call.release());
}

void dispatch(Binding& binding, JSCContext* ctx, GPtrArray* args, Call call) {
  JSCValue* name_value = argument(args, 0);
  if (name_value == nullptr || !jsc_value_is_string(name_value)) {
    reject_with(std::move(call), type_error("the command name must be a string"));
    return;
  }
  auto name = text_of(name_value);
  if (!name) {
    reject_with(std::move(call), type_error("the command name is not valid text"));
    return;
  }
  // The UI process would refuse it unread, as it does overlong headers.
  if (name->size() > ipc::kCommandNameLimit) {
    reject_with(std::move(call), plain_error(ipc::kRefusedInvalidArgument));
    return;
  }
  // Headers first: reading them may run page code; the body's size is taken after that.
  auto headers = read_headers(ctx, argument(args, 2));
  if (!headers) {
    reject_with(std::move(call), std::move(headers.error()));
    return;
  }
  auto body = encode_body(ctx, argument(args, 1));
  if (!body) {
    reject_with(std::move(call), std::move(body.error()));
    return;
  }
  GRef<WebKitWebPage> page(static_cast<WebKitWebPage*>(g_weak_ref_get(&binding.page)));
  GRef<WebKitFrame> frame(static_cast<WebKitFrame*>(g_weak_ref_get(&binding.frame)));
  if (!page || !frame) {
    reject_bridge(std::move(call));
    return;
  }
  // Read at call time: the shell judges the sender by where the frame is now.
  const std::string frame_url = valid_utf8(webkit_frame_get_uri(frame.get()));
  send_call(std::move(call), page.get(), *name, std::move(*body), frame_url, *headers);
}

// window.__vantorInvoke(name, args, options) -> Promise. Never throws: every failure, even of
// the arguments, rejects the promise, so callers handle one path.
JSCValue* invoke(GPtrArray* args, gpointer data) {
  JSCContext* ctx = jsc_context_get_current();
  if (ctx == nullptr) {
    return nullptr;
  }
  auto call = std::make_unique<PendingCall>();
  call->context = add_ref(ctx);
  GRef<JSCValue> promise(jsc_value_new_promise(ctx, keep_settlers, call.get()));
  if (!promise || !call->resolve || !call->reject) {
    jsc_context_clear_exception(ctx);
    return nullptr;
  }
  dispatch(*static_cast<Binding*>(data), ctx, args, std::move(call));
  jsc_context_clear_exception(ctx);
  return promise.release();
}

// ---------------------------------------------------------------------------------------------
// Installation.

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (webkit_frame_is_main_frame(frame)) {
    ++documents[webkit_web_page_get_id(page)];
  }
  // Only the top document of the app: iframes (even same-origin ones), about: pages and
  // foreign pages never get the function.
  if (!app_origin || !webkit_frame_is_main_frame(frame) ||
      !has_origin(webkit_frame_get_uri(frame), *app_origin)) {
    return;
  }
  GRef<JSCContext> ctx(webkit_frame_get_js_context_for_script_world(frame, world));
  if (!ctx) {
    return;
  }
  GRef<JSCValue> global(jsc_context_get_global_object(ctx.get()));
  GRef<JSCValue> function(
      jsc_value_new_function_variadic(ctx.get(), ipc::kInvokeFunctionName, G_CALLBACK(invoke),
                                      new Binding(page, frame), delete_binding, JSC_TYPE_VALUE));
  // Not enumerable, writable or configurable: page code can neither replace nor remove it.
  jsc_value_object_define_property_data(global.get(), ipc::kInvokeFunctionName,
                                        static_cast<JSCValuePropertyFlags>(0), function.get());
  jsc_context_clear_exception(ctx.get());
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension*, const GVariant* user_data) {
  auto* data = const_cast<GVariant*>(user_data);
  if (data == nullptr || !g_variant_is_of_type(data, G_VARIANT_TYPE(ipc::kExtensionInitFormat))) {
    g_warning("vantor web extension: no app origin given; pages get no invoke function");
    return;
  }
  const char* origin = nullptr;
  g_variant_get(data, "(&s)", &origin);
  app_origin = origin_of(origin);
  if (!app_origin) {
    g_warning("vantor web extension: app origin '%s' does not parse", origin);
    return;
  }
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
