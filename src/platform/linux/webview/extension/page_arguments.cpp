#include "platform/linux/webview/extension/page_arguments.hpp"

#include <cstring>
#include <utility>

#include "platform/linux/webview/ipc_protocol.hpp"

namespace vantor::web_extension {
namespace {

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

bool is_instance_of(JSCContext* ctx, JSCValue* value, const char* constructor) {
  if (!jsc_value_is_object(value)) {
    return false;
  }
  const bool result = jsc_value_object_is_instance_of(value, constructor);
  jsc_context_clear_exception(ctx);
  return result;
}

}  // namespace

JSCValue* argument(GPtrArray* args, guint index) {
  return args != nullptr && index < args->len ? static_cast<JSCValue*>(args->pdata[index])
                                              : nullptr;
}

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

std::expected<Body, Failure> encode_body(JSCContext* ctx, JSCValue* args) {
  if (is_absent(args)) {
    return Body{"{}", nullptr, 0, 0};
  }
  // Only the size is read now: the bytes go when the shell has made their file.
  if (jsc_value_is_array_buffer(args)) {
    const gsize size = jsc_value_array_buffer_get_size(args);
    if (auto thrown = take_exception(ctx)) {
      return std::unexpected(std::move(*thrown));
    }
    return Body{{}, add_ref(args), 0, size};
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
    return Body{{}, std::move(buffer), offset, size};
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
  if (std::strlen(json.get()) > vantor::ipc::kArgumentTextLimit) {
    return std::unexpected(plain_error(vantor::ipc::kRefusedInvalidArgument));
  }
  return Body{valid_utf8(json.get()), nullptr, 0, 0};
}

}  // namespace vantor::web_extension
