#pragma once

// What every part of the page's invoke function shares: owning references to GObjects, the
// pending call with its promise's settle functions, and the ways a call fails and settles.
// Web process main thread only, like JavaScriptCore itself.

#include <jsc/jsc.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vantor::web_extension {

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

// A call whose promise has not settled. It holds the context and both settle functions, so the
// promise and its document stay alive until the answer arrives. Settling consumes the
// unique_ptr, so every call settles exactly once and releases its references exactly once.

struct PendingCall {
  GRef<JSCContext> context;
  GRef<JSCValue> resolve;
  GRef<JSCValue> reject;
  GRef<JSCValue> reply_bytes;  // the engine's buffer while a worker fills it
  // A raw body stays in the page's buffer until the shell asks for it.
  GRef<JSCValue> body_buffer;
  gsize body_offset = 0;
  gsize body_size = 0;
  // Which document of which page made the call; a body is written only while it is there.
  guint64 page_id = 0;
  std::uint64_t document = 0;
};
using Call = std::unique_ptr<PendingCall>;

// Why a call failed before or after it reached the shell.
struct Failure {
  enum class Kind { kTypeError, kError, kThrown };

  Kind kind = Kind::kError;
  std::string message;
  GRef<JSCException> thrown;  // kThrown: what the page's own code threw, passed on as is
};

Failure type_error(std::string message);
Failure plain_error(std::string message);
// Takes the exception a JavaScriptCore call left in ctx. Left there, it would be thrown
// synchronously at the page when our function returns, or linger into an unrelated call.
std::optional<Failure> take_exception(JSCContext* ctx);

void resolve_with(Call call, JSCValue* value);
// Resolves with the value of the shell's JSON answer; an answer the engine cannot read is
// the bridge's failure.
void resolve_with_json(Call call, const char* json);
void reject_with(Call call, Failure failure);
void reject_bridge(Call call);

}  // namespace vantor::web_extension
