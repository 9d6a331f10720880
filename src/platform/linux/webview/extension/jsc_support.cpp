#include "platform/linux/webview/extension/jsc_support.hpp"

#include <utility>

namespace vantor::web_extension {
namespace {

void call_settler(JSCContext* ctx, JSCValue* settler, GType type, gpointer argument) {
  GRef<JSCValue> ignored(jsc_value_function_call(settler, type, argument, G_TYPE_NONE));
  jsc_context_clear_exception(ctx);
}

}  // namespace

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

void resolve_with(Call call, JSCValue* value) {
  call_settler(call->context.get(), call->resolve.get(), JSC_TYPE_VALUE, value);
}

void resolve_with_json(Call call, const char* json) {
  JSCContext* ctx = call->context.get();
  GRef<JSCValue> value(jsc_value_new_from_json(ctx, json));
  if (jsc_context_get_exception(ctx) != nullptr || !value) {
    jsc_context_clear_exception(ctx);
    reject_bridge(std::move(call));
    return;
  }
  resolve_with(std::move(call), value.get());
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

}  // namespace vantor::web_extension
