#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "core/ports/environment.hpp"
#include "core/ports/loopback_receiver.hpp"

namespace vantor {

inline constexpr auto kRedirectWaitLimit = std::chrono::seconds(300);
inline constexpr auto kRedirectWaitSlice = std::chrono::milliseconds(200);
inline constexpr std::string_view kRedirectPath = "/oauth2redirect";

struct RedirectOutcome {
  enum class Kind { code, cancelled, refused, timed_out, failed };
  Kind kind = Kind::failed;
  std::string code;  // when kind is code
};

// How one request to the loopback receiver is answered, and whether it ends the wait.
struct RedirectJudgement {
  LoopbackAnswer answer;
  std::optional<RedirectOutcome> outcome;  // nothing: keep waiting
};

// Only a request to the redirect path that carries this flow's state decides anything;
// stray and forged requests are answered and the wait goes on.
RedirectJudgement judge_redirect(std::string_view target, std::string_view expected_state);

// Serves the receiver until a decisive redirect, the cancel flag, a receiver failure or
// five minutes on the clock, looking at the flag at least every 200 ms.
//
// Threads: the flow's worker.
RedirectOutcome wait_for_redirect(LoopbackReceiver& receiver, std::string_view expected_state,
                                  const std::atomic<bool>& cancel, Clock& clock);

}  // namespace vantor
