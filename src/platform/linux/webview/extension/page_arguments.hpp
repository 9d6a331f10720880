#pragma once

// Reading the page's arguments of a call: the command name, request headers and body.

#include <jsc/jsc.h>

#include <expected>
#include <map>
#include <optional>
#include <string>

#include "platform/linux/webview/extension/jsc_support.hpp"

namespace vantor::web_extension {

JSCValue* argument(GPtrArray* args, guint index);

// The text of a string value, unless it cannot cross intact as a GVariant string: an embedded
// NUL or a lone surrogate has no faithful UTF-8 form.
std::optional<std::string> text_of(JSCValue* value);

// The text, with invalid UTF-8 replaced; empty for none.
std::string valid_utf8(const char* text);

using Headers = std::map<std::string, std::string>;

// options.headers: its own enumerable members with string values, names in lower case as HTTP
// treats them; anything else is not a header and is left out.
std::expected<Headers, Failure> read_headers(JSCContext* ctx, JSCValue* options);

struct Body {
  std::string json;       // when the body is not raw
  GRef<JSCValue> buffer;  // the page's ArrayBuffer of a raw body: not copied here
  gsize offset = 0;
  gsize size = 0;
  bool raw() const { return buffer != nullptr; }
};

// Byte arrays (ArrayBuffer, typed arrays, DataView) go as raw bodies, which stay in the page's
// buffer; everything else goes as JSON text.
std::expected<Body, Failure> encode_body(JSCContext* ctx, JSCValue* args);

}  // namespace vantor::web_extension
