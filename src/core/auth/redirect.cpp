/*
 * Waits for the browser to come back to the loopback address after a sign-in and decides what each
 * request means. The wait loop takes requests from the receiver in short slices, has each one
 * judged, sends the answer, and ends once a judgement carries an outcome. Judging uses nothing but
 * the request target and the expected state, so it needs no receiver or clock.
 */
#include "core/auth/redirect.hpp"

#include <optional>

#include "core/url/url.hpp"

namespace vantor {

namespace {

constexpr std::string_view kSuccessMessage = "로그인을 마쳤습니다. 반토르 오피스로 돌아가세요.";
constexpr std::string_view kFailureMessage =
    "로그인을 마치지 못했습니다. 반토르 오피스로 돌아가 다시 해 주세요.";

// Both result pages use status 200, the failure page too. The policy blocks all loading but must
// keep inline styles allowed, because the body is laid out by a style attribute.
LoopbackAnswer result_page(std::string_view message) {
  LoopbackAnswer answer;
  answer.status = 200;
  answer.headers = {{"Content-Type", "text/html; charset=utf-8"},
                    {"Cache-Control", "no-store"},
                    {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"}};
  answer.body =
      "<!doctype html><meta charset=\"utf-8\"><title>반토르 오피스</title>"
      "<body style=\"font:16px sans-serif;padding:40px;text-align:center\">" +
      std::string(message) + "</body>";
  return answer;
}

// With a repeated name the first value wins, even when it is empty.
std::optional<std::string> first_value(const FormPairs& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name)
      return value;
  }
  return std::nullopt;
}

}  // namespace

RedirectJudgement judge_redirect(std::string_view target, std::string_view expected_state) {
  // The target has no scheme or host, so a fixed origin is put in front to make a full URL for the
  // parser.
  const auto url = parse_url("http://127.0.0.1" + std::string(target));
  if (!url)
    return {LoopbackAnswer{400, {}, {}}, std::nullopt};
  if (url->pathname() != kRedirectPath)
    return {LoopbackAnswer{404, {}, {}}, std::nullopt};

  const FormPairs pairs = parse_form(url->query.value_or(""));
  const auto state = first_value(pairs, "state");
  // This must come before code and error are read: a request without the right state may not end
  // the flow, not even as a failure.
  if (!state || *state != expected_state) {
    return {
        LoopbackAnswer{400, {{"Content-Type", "text/plain; charset=UTF-8"}}, "잘못된 요청입니다."},
        std::nullopt};
  }
  const auto code = first_value(pairs, "code");
  if (code && !code->empty())
    return {result_page(kSuccessMessage), RedirectOutcome{RedirectOutcome::Kind::code, *code}};
  // A missing error parameter compares unequal, so it counts as failed, as does an empty code with
  // no error.
  const bool declined = first_value(pairs, "error") == "access_denied";
  return {result_page(kFailureMessage),
          RedirectOutcome{declined ? RedirectOutcome::Kind::refused : RedirectOutcome::Kind::failed,
                          {}}};
}

RedirectOutcome wait_for_redirect(LoopbackReceiver& receiver, std::string_view expected_state,
                                  const std::atomic<bool>& cancel, Clock& clock) {
  const auto deadline = clock.steady_now() + kRedirectWaitLimit;
  if (cancel.load())
    return {RedirectOutcome::Kind::cancelled, {}};
  for (;;) {
    // Tested on every pass, so a stream of stray requests cannot stretch the wait past the limit
    // by more than the pass under way.
    if (clock.steady_now() >= deadline)
      return {RedirectOutcome::Kind::timed_out, {}};
    const LoopbackWait waited = receiver.next_request(kRedirectWaitSlice);
    if (waited.kind == LoopbackWait::Kind::failed)
      return {RedirectOutcome::Kind::failed, {}};
    if (waited.kind == LoopbackWait::Kind::request) {
      RedirectJudgement judgement = judge_redirect(waited.request.target, expected_state);
      // Answered before returning, so that the browser gets its page even when this request ends
      // the wait.
      receiver.answer(judgement.answer);
      if (judgement.outcome)
        return std::move(*judgement.outcome);
    }
    // Looked at after the request is handled: a decisive redirect that arrives in the same slice
    // as a cancel still counts.
    if (cancel.load())
      return {RedirectOutcome::Kind::cancelled, {}};
  }
}

}  // namespace vantor
