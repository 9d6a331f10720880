// The web process side of the page's invoke function. WebKit loads this module into every
// web process; it installs window.__vantorInvoke in main frames of the app origin and
// carries each call to the UI process as a WebKitUserMessage, raw bytes travelling as file
// descriptors beside it (the wire format is in ipc_protocol.hpp).
//
// Everything here runs on the web process's main thread, where JavaScriptCore and the
// message callbacks live, except the one place that fills a reply buffer the page cannot
// see yet (read_reply_bytes_in_thread) and the release of a reply's memory, which the engine
// may call on any thread (release_filled_array).
//
// Reaching an ArrayBuffer's memory through the C API (jsc_value_array_buffer_get_data,
// jsc_value_typed_array_get_data) locks that buffer for good: the page can never transfer it
// again (postMessage and structuredClone with a transfer list throw, transfer() copies). The
// web office hands document bytes to its worker by transferring them, so this file only ever
// reaches the memory of arrays it made itself and never gives the page one of those.

#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/linux/ipc_protocol.hpp"
#include "platform/linux/web_extension/app_origin.hpp"
#include "platform/linux/web_extension/fd_bytes.hpp"

namespace {

namespace ipc = vantor::ipc;
using vantor::web_extension::create_sealable_memfd;
using vantor::web_extension::has_origin;
using vantor::web_extension::Origin;
using vantor::web_extension::origin_of;
using vantor::web_extension::read_exact_at_start;
using vantor::web_extension::seal_contents;
using vantor::web_extension::UniqueFd;
using vantor::web_extension::write_exact_at;

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) {
      g_object_unref(object);
    }
  }
};
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref>;

template <typename T>
GRef<T> add_ref(T* object) {
  return GRef<T>(object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GChars = std::unique_ptr<char, GFree>;

// The answer text of every failure of the transport itself, as opposed to a failure the shell
// reports for the command.
constexpr const char* kBridgeFailure = "bridge";

// Reply bytes from this size on are read on a worker thread: the buffer is not visible to the
// page until the promise resolves, and a large document should not freeze the page meanwhile.
// Below it, the hop to a thread and back costs more than the read.
constexpr std::uint64_t kBackgroundReadThreshold = std::uint64_t{1} << 20;

// A raw body crosses through a scratch array of this size (see copy_raw_body): small enough to
// stay in the processor's cache between the engine's copy into it and our write out of it.
constexpr gsize kBodyPiece = gsize{1} << 20;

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

// ---------------------------------------------------------------------------------------------
// A call whose promise has not settled. It holds the context and both settle functions, so the
// promise and its document stay alive until the answer arrives. Settling consumes the
// unique_ptr, so every call settles exactly once and releases its references exactly once.

struct PendingCall {
  GRef<JSCContext> context;
  GRef<JSCValue> resolve;
  GRef<JSCValue> reject;
  GRef<JSCValue> reply_bytes;  // the engine's buffer while a worker fills it
};
using Call = std::unique_ptr<PendingCall>;

// Why a call failed before or after it reached the shell.
struct Failure {
  enum class Kind { kTypeError, kError, kThrown };

  Kind kind = Kind::kError;
  std::string message;
  GRef<JSCException> thrown;  // kThrown: what the page's own code threw, passed on as is
};

Failure type_error(std::string message) {
  return {Failure::Kind::kTypeError, std::move(message), nullptr};
}

Failure plain_error(std::string message) {
  return {Failure::Kind::kError, std::move(message), nullptr};
}

// Takes the exception a JavaScriptCore call left in ctx. Left there, it would be thrown
// synchronously at the page when our function returns, or linger into an unrelated call.
std::optional<Failure> take_exception(JSCContext* ctx) {
  JSCException* exception = jsc_context_get_exception(ctx);
  if (exception == nullptr) {
    return std::nullopt;
  }
  Failure failure{Failure::Kind::kThrown, {}, add_ref(exception)};
  jsc_context_clear_exception(ctx);
  return failure;
}

void call_settler(JSCContext* ctx, JSCValue* settler, GType type, gpointer argument) {
  GRef<JSCValue> ignored(jsc_value_function_call(settler, type, argument, G_TYPE_NONE));
  jsc_context_clear_exception(ctx);
}

void resolve_with(Call call, JSCValue* value) {
  call_settler(call->context.get(), call->resolve.get(), JSC_TYPE_VALUE, value);
}

// A real TypeError of the page's realm, so `instanceof TypeError` holds; when the page has
// replaced the global, an Error named TypeError still says what went wrong.
void reject_with_type_error(Call call, const std::string& message) {
  JSCContext* ctx = call->context.get();
  GRef<JSCValue> constructor(jsc_context_get_value(ctx, "TypeError"));
  GRef<JSCValue> error;
  if (constructor && jsc_value_is_constructor(constructor.get())) {
    error.reset(
        jsc_value_constructor_call(constructor.get(), G_TYPE_STRING, message.c_str(), G_TYPE_NONE));
  }
  if (jsc_context_get_exception(ctx) != nullptr || !error || !jsc_value_is_object(error.get())) {
    jsc_context_clear_exception(ctx);
    GRef<JSCException> named(jsc_exception_new_with_name(ctx, "TypeError", message.c_str()));
    call_settler(ctx, call->reject.get(), JSC_TYPE_EXCEPTION, named.get());
    return;
  }
  call_settler(ctx, call->reject.get(), JSC_TYPE_VALUE, error.get());
}

void reject_with(Call call, Failure failure) {
  JSCContext* ctx = call->context.get();
  switch (failure.kind) {
    case Failure::Kind::kTypeError:
      reject_with_type_error(std::move(call), failure.message);
      return;
    case Failure::Kind::kThrown:
      call_settler(ctx, call->reject.get(), JSC_TYPE_EXCEPTION, failure.thrown.get());
      return;
    case Failure::Kind::kError: {
      // jsc_exception_new makes the engine's own Error, whatever the page did to the global.
      GRef<JSCException> error(jsc_exception_new(ctx, failure.message.c_str()));
      call_settler(ctx, call->reject.get(), JSC_TYPE_EXCEPTION, error.get());
      return;
    }
  }
}

void reject_bridge(Call call) {
  reject_with(std::move(call), plain_error(kBridgeFailure));
}

void keep_settlers(JSCValue* resolve, JSCValue* reject, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  call->resolve = add_ref(resolve);
  call->reject = add_ref(reject);
}

// ---------------------------------------------------------------------------------------------
// Reading the page's arguments.

JSCValue* argument(GPtrArray* args, guint index) {
  return args != nullptr && index < args->len ? static_cast<JSCValue*>(args->pdata[index])
                                              : nullptr;
}

bool is_absent(JSCValue* value) {
  return value == nullptr || jsc_value_is_undefined(value) || jsc_value_is_null(value);
}

// The engine's UTF-8 conversion stops at a lone surrogate, silently cutting a text short, so
// "shell_x\uD800y" would arrive as "shell_x". JSON.stringify escapes exactly the lone
// surrogates in the range D800-DFFF (a proper pair is written as the character itself), so its
// output tells whether the text converts intact.
bool has_lone_surrogate(JSCValue* string) {
  GChars json(jsc_value_to_json(string, 0));
  if (!json) {
    return true;
  }
  for (const char* p = json.get(); *p != '\0'; ++p) {
    if (*p != '\\') {
      continue;
    }
    ++p;  // the escaped character: a second backslash must not start another escape
    if (*p == '\0') {
      break;
    }
    if (*p == 'u') {
      unsigned unit = 0;
      int digits = 0;
      while (digits < 4 && g_ascii_isxdigit(p[digits + 1])) {
        unit = unit * 16 + static_cast<unsigned>(g_ascii_xdigit_value(p[digits + 1]));
        ++digits;
      }
      if (digits == 4 && unit >= 0xD800 && unit <= 0xDFFF) {
        return true;
      }
      p += digits;
    }
  }
  return false;
}

// The text of a string value, unless it cannot cross intact as a GVariant string: an embedded
// NUL or a lone surrogate has no faithful UTF-8 form.
std::optional<std::string> text_of(JSCValue* value) {
  if (has_lone_surrogate(value)) {
    return std::nullopt;
  }
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  if (bytes == nullptr) {
    return std::nullopt;
  }
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::optional<std::string> text;
  if (size == 0) {
    text.emplace();
  } else if (std::memchr(data, '\0', size) == nullptr && g_utf8_validate_len(data, size, nullptr)) {
    text.emplace(data, size);
  }
  g_bytes_unref(bytes);
  return text;
}

std::string valid_utf8(const char* text) {
  if (text == nullptr) {
    return {};
  }
  if (g_utf8_validate(text, -1, nullptr)) {
    return text;
  }
  GChars fixed(g_utf8_make_valid(text, -1));
  return fixed.get();
}

bool is_instance_of(JSCContext* ctx, JSCValue* value, const char* constructor) {
  if (!jsc_value_is_object(value)) {
    return false;
  }
  const bool result = jsc_value_object_is_instance_of(value, constructor);
  jsc_context_clear_exception(ctx);
  return result;
}

using Headers = std::map<std::string, std::string>;

// options.headers: its own enumerable members with string values, names in lower case as HTTP
// treats them; anything else is not a header and is left out.
std::expected<Headers, Failure> read_headers(JSCContext* ctx, JSCValue* options) {
  Headers headers;
  if (options == nullptr || !jsc_value_is_object(options)) {
    return headers;
  }
  GRef<JSCValue> object(jsc_value_object_get_property(options, "headers"));
  if (auto thrown = take_exception(ctx)) {
    return std::unexpected(std::move(*thrown));
  }
  if (!object || !jsc_value_is_object(object.get())) {
    return headers;
  }
  GRef<JSCValue> object_constructor(jsc_context_get_value(ctx, "Object"));
  GRef<JSCValue> keys;
  if (object_constructor && jsc_value_is_object(object_constructor.get())) {
    keys.reset(jsc_value_object_invoke_method(object_constructor.get(), "keys", JSC_TYPE_VALUE,
                                              object.get(), G_TYPE_NONE));
  }
  if (auto thrown = take_exception(ctx)) {
    return std::unexpected(std::move(*thrown));
  }
  if (!keys || !jsc_value_is_array(keys.get())) {
    return headers;
  }
  GRef<JSCValue> length(jsc_value_object_get_property(keys.get(), "length"));
  const double count = length ? jsc_value_to_double(length.get()) : 0;
  std::size_t total = 0;
  for (guint i = 0; i < count; ++i) {
    GRef<JSCValue> key(jsc_value_object_get_property_at_index(keys.get(), i));
    if (!key || !jsc_value_is_string(key.get())) {
      continue;
    }
    auto name = text_of(key.get());
    if (!name) {
      continue;
    }
    GRef<JSCValue> value(jsc_value_object_get_property(object.get(), name->c_str()));
    if (auto thrown = take_exception(ctx)) {
      return std::unexpected(std::move(*thrown));
    }
    if (!value || !jsc_value_is_string(value.get())) {
      continue;
    }
    auto text = text_of(value.get());
    if (!text) {
      continue;
    }
    GChars lower(g_ascii_strdown(name->c_str(), -1));
    headers.insert_or_assign(lower.get(), std::move(*text));
    total += name->size() + headers.at(lower.get()).size();
    if (headers.size() > ipc::kHeaderCountLimit || total > ipc::kHeadersSizeLimit) {
      return std::unexpected(plain_error(ipc::kRefusedInvalidArgument));
    }
  }
  jsc_context_clear_exception(ctx);
  return headers;
}

struct Body {
  std::string json;  // empty when the body is raw
  UniqueFd raw;      // the sealed memfd of a raw body
};

// Has the engine copy size bytes from offset of the page's buffer to the start of scratch, and
// gives scratch's memory. Locking scratch by reaching its memory is fine: it is ours. The copy is
// the page's own Uint8Array.prototype.set, trusted like the globals read elsewhere here.
std::expected<const std::uint8_t*, Failure> engine_copy(JSCContext* ctx, JSCValue* scratch,
                                                        JSCValue* buffer, gsize offset,
                                                        gsize size) {
  GRef<JSCValue> source(jsc_value_new_typed_array_with_buffer(buffer, JSC_TYPED_ARRAY_UINT8, offset,
                                                              static_cast<gssize>(size)));
  if (auto thrown = take_exception(ctx)) {
    return std::unexpected(std::move(*thrown));
  }
  if (!source) {
    return std::unexpected(plain_error(kBridgeFailure));
  }
  GRef<JSCValue> ignored(
      jsc_value_object_invoke_method(scratch, "set", JSC_TYPE_VALUE, source.get(), G_TYPE_NONE));
  if (auto thrown = take_exception(ctx)) {
    return std::unexpected(std::move(*thrown));
  }
  // Asked after the engine ran, as the API wants.
  const auto* bytes =
      static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(scratch, nullptr));
  if (bytes == nullptr) {
    jsc_context_clear_exception(ctx);
    return std::unexpected(plain_error(kBridgeFailure));
  }
  return bytes;
}

// Copies size bytes from offset of the page's ArrayBuffer into a sealed memfd without reaching
// the page's memory ourselves, which would lock its buffer: the engine copies a piece at a time
// into a scratch array of ours, and we write the scratch out. The extra copy stays in the cache,
// so it costs little next to the write (measured here: 100 MB and 1 GiB bodies take about as
// long as writing straight from the page's memory did).
std::expected<Body, Failure> copy_raw_body(JSCContext* ctx, JSCValue* buffer, gsize offset,
                                           gsize size) {
  UniqueFd fd = create_sealable_memfd();
  if (!fd.valid()) {
    return std::unexpected(plain_error(kBridgeFailure));
  }
  if (size > 0) {
    GRef<JSCValue> scratch(
        jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, std::min(size, kBodyPiece)));
    if (auto thrown = take_exception(ctx)) {
      return std::unexpected(std::move(*thrown));
    }
    if (!scratch) {
      return std::unexpected(plain_error(kBridgeFailure));
    }
    for (gsize done = 0; done < size;) {
      const gsize piece = std::min(size - done, kBodyPiece);
      auto bytes = engine_copy(ctx, scratch.get(), buffer, offset + done, piece);
      if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
      }
      if (!write_exact_at(fd.get(), *bytes, piece, done)) {
        return std::unexpected(plain_error(kBridgeFailure));
      }
      done += piece;
    }
  }
  if (!seal_contents(fd.get())) {
    return std::unexpected(plain_error(kBridgeFailure));
  }
  return Body{{}, std::move(fd)};
}

// Byte arrays go as raw bodies, copied here on the page's thread (the page may change its
// buffer the moment we return); everything else goes as JSON text.
std::expected<Body, Failure> encode_body(JSCContext* ctx, JSCValue* args) {
  if (is_absent(args)) {
    return Body{"{}", {}};
  }
  if (jsc_value_is_array_buffer(args)) {
    const gsize size = jsc_value_array_buffer_get_size(args);
    if (auto thrown = take_exception(ctx)) {
      return std::unexpected(std::move(*thrown));
    }
    return copy_raw_body(ctx, args, 0, size);
  }
  // A DataView is an array buffer view like the typed arrays; the view accessors serve both.
  // None of them reaches the memory, so none locks the buffer.
  if (jsc_value_is_typed_array(args) || is_instance_of(ctx, args, "DataView")) {
    GRef<JSCValue> buffer(jsc_value_typed_array_get_buffer(args));
    const gsize offset = jsc_value_typed_array_get_offset(args);
    const gsize size = jsc_value_typed_array_get_size(args);
    if (auto thrown = take_exception(ctx)) {
      return std::unexpected(std::move(*thrown));
    }
    if (!buffer || !jsc_value_is_array_buffer(buffer.get())) {
      return std::unexpected(plain_error(kBridgeFailure));
    }
    return copy_raw_body(ctx, buffer.get(), offset, size);
  }
  if (is_instance_of(ctx, args, "Blob")) {
    return std::unexpected(type_error("Blob bodies are not supported"));
  }
  GChars json(jsc_value_to_json(args, 0));
  if (auto thrown = take_exception(ctx)) {
    return std::unexpected(std::move(*thrown));
  }
  if (!json) {
    return std::unexpected(type_error("arguments cannot be sent as JSON"));
  }
  // The UI process would refuse it unread; sending it would only cost both processes its size.
  if (std::strlen(json.get()) > ipc::kArgumentTextLimit) {
    return std::unexpected(plain_error(ipc::kRefusedInvalidArgument));
  }
  return Body{valid_utf8(json.get()), {}};
}

// ---------------------------------------------------------------------------------------------
// Answers.

struct ReplyRead {
  UniqueFd fd;
  std::uint8_t* destination = nullptr;
  std::uint64_t size = 0;
};

void delete_reply_read(gpointer read) {
  delete static_cast<ReplyRead*>(read);
}

// The engine calls this when it frees the memory of a page buffer made by resolve_with_bytes, on
// whichever thread let go of it last: a worker's, when the page transferred the buffer there.
// The array that owns the memory belongs to the main thread, so it is dropped there, later.
gboolean drop_filled_array(gpointer array) {
  g_object_unref(array);
  return G_SOURCE_REMOVE;
}

void release_filled_array(gpointer array) {
  g_idle_add_full(G_PRIORITY_DEFAULT, drop_filled_array, array, nullptr);
}

// The page gets a second ArrayBuffer over the memory of `filled`, the array we wrote into: that
// one is locked, this one is not, so the page can transfer it, and transferring moves the memory
// rather than copying it. The engine only accepts memory from its own cage (anywhere else aborts
// the process), which the memory of its own array is. The new buffer keeps `filled` alive until
// the engine frees it; even when making it fails, as the engine may hold the release by then.
// The price: the memory goes back one garbage collection later than a plain buffer's would.
void resolve_with_bytes(Call call, GRef<JSCValue> filled, std::uint8_t* data, std::uint64_t size) {
  JSCContext* ctx = call->context.get();
  GRef<JSCValue> buffer(jsc_value_new_array_buffer(ctx, data, static_cast<gsize>(size),
                                                   release_filled_array, filled.release()));
  if (!buffer) {
    jsc_context_clear_exception(ctx);
    reject_bridge(std::move(call));
    return;
  }
  resolve_with(std::move(call), buffer.get());
}

// An array's own buffer, while nothing has reached its memory and so it is not locked.
void resolve_with_buffer(Call call, JSCValue* array) {
  GRef<JSCValue> buffer(jsc_value_typed_array_get_buffer(array));
  if (!buffer) {
    jsc_context_clear_exception(call->context.get());
    reject_bridge(std::move(call));
    return;
  }
  resolve_with(std::move(call), buffer.get());
}

void read_reply_bytes_in_thread(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* read = static_cast<ReplyRead*>(data);
  const bool ok = read_exact_at_start(read->fd.get(), read->destination, read->size);
  read->fd.reset();
  g_task_return_boolean(task, ok);
}

void on_reply_bytes_read(GObject*, GAsyncResult* result, gpointer data) {
  Call call(static_cast<PendingCall*>(data));
  const bool ok = g_task_propagate_boolean(G_TASK(result), nullptr);
  const auto* read = static_cast<const ReplyRead*>(g_task_get_task_data(G_TASK(result)));
  GRef<JSCValue> array = std::move(call->reply_bytes);
  if (!ok) {
    reject_bridge(std::move(call));
    return;
  }
  resolve_with_bytes(std::move(call), std::move(array), read->destination, read->size);
}

// The bytes go into an array the engine allocated: an ArrayBuffer over shared or mapped memory
// would abort the process (JavaScriptCore's Gigacage), so they are copied once, by read.
void receive_bytes(Call call, UniqueFd fd, std::uint64_t size) {
  struct stat status {};
  if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
      static_cast<std::uint64_t>(status.st_size) < size || size > SIZE_MAX) {
    reject_bridge(std::move(call));
    return;
  }
  JSCContext* ctx = call->context.get();
  GRef<JSCValue> array(
      jsc_value_new_typed_array(ctx, JSC_TYPED_ARRAY_UINT8, static_cast<gsize>(size)));
  if (auto thrown = take_exception(ctx)) {
    reject_with(std::move(call), std::move(*thrown));  // the engine's out-of-memory error
    return;
  }
  if (!array) {
    reject_bridge(std::move(call));
    return;
  }
  if (size == 0) {
    resolve_with_buffer(std::move(call), array.get());  // nothing to write, so nothing locked
    return;
  }
  auto* destination =
      static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(array.get(), nullptr));
  if (destination == nullptr) {
    jsc_context_clear_exception(ctx);
    reject_bridge(std::move(call));
    return;
  }
  if (size < kBackgroundReadThreshold) {
    const bool ok = read_exact_at_start(fd.get(), destination, size);
    fd.reset();
    if (!ok) {
      reject_bridge(std::move(call));
      return;
    }
    resolve_with_bytes(std::move(call), std::move(array), destination, size);
    return;
  }
  // The pending call keeps the array (and so its memory) alive while the worker writes.
  call->reply_bytes = std::move(array);
  auto* read = new ReplyRead{std::move(fd), destination, size};
  GTask* task = g_task_new(nullptr, nullptr, on_reply_bytes_read, call.release());
  g_task_set_task_data(task, read, delete_reply_read);
  g_task_run_in_thread(task, read_reply_bytes_in_thread);
  g_object_unref(task);
}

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
  JSCContext* ctx = call->context.get();

  if (g_strcmp0(name, ipc::kReplyJson) == 0 && parameters_are(parameters, "(s)")) {
    const char* json = nullptr;
    g_variant_get(parameters, "(&s)", &json);
    GRef<JSCValue> value(jsc_value_new_from_json(ctx, json));
    if (jsc_context_get_exception(ctx) != nullptr || !value) {
      jsc_context_clear_exception(ctx);
      reject_bridge(std::move(call));
      return;
    }
    resolve_with(std::move(call), value.get());
    return;
  }
  if (g_strcmp0(name, ipc::kReplyError) == 0 && parameters_are(parameters, "(s)")) {
    const char* text = nullptr;
    g_variant_get(parameters, "(&s)", &text);
    reject_with(std::move(call), plain_error(text));
    return;
  }
  if (g_strcmp0(name, ipc::kReplyBytes) == 0 && parameters_are(parameters, "(t)")) {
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
    receive_bytes(std::move(call), std::move(fd), size);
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
  const gboolean has_raw_body = body.raw.valid();
  GVariant* parameters = g_variant_new(ipc::kCallFormat, name.c_str(), body.json.c_str(),
                                       frame_url.c_str(), &header_builder, has_raw_body);
  GRef<GUnixFDList> fds;
  if (has_raw_body) {
    const int fd = body.raw.release();
    fds.reset(g_unix_fd_list_new_from_array(&fd, 1));  // the list owns and closes it
  }
  WebKitUserMessage* message =
      webkit_user_message_new_with_fd_list(ipc::kCallMessage, parameters, fds.get());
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
  // Headers first: reading them may run page code, and the body is copied as it is after that.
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
