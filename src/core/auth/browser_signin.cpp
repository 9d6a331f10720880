/*
 * Runs one browser sign-in, from the configured provider to checked ID token claims. start_signin
 * makes a fresh verifier, state and nonce, sends the browser to the authorization URL, waits on a
 * loopback port for the redirect, and trades the returned code for tokens. A shared cancel flag in
 * SignInState, guarded by its mutex, is how a later start ends that wait. Failures before or after
 * the wait give "error"; an unfinished wait mostly gives "cancel".
 */
#include "core/auth/browser_signin.hpp"

#include <algorithm>
#include <memory>

#include "core/auth/discovery.hpp"
#include "core/auth/encoding.hpp"
#include "core/auth/id_token.hpp"
#include "core/auth/redirect.hpp"
#include "core/url/url.hpp"

namespace vantor {

namespace {

SignInFailure error() {
  return {"error"};
}

SignInFailure cancelled() {
  return {"cancel"};
}

std::int64_t unix_seconds(Clock& clock) {
  const auto since_epoch = clock.system_now().time_since_epoch();
  // A clock set before 1970 counts as zero: five seconds before the epoch gives -5, which becomes
  // 0.
  return std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

// Takes this flow's flag out of the slot unless a newer start has put its own there.
void withdraw_flag(SignInState& state, const CancelFlag& flag) {
  std::lock_guard lock(state.pending_flow_mutex);
  if (state.pending_flow == flag)
    state.pending_flow.reset();
}

}  // namespace

std::string code_challenge_of(const std::string& verifier) {
  const auto digest = sha256(verifier);
  // The digest is raw bytes, so its length is passed explicitly; a zero byte inside it does not
  // cut the text short.
  return base64url_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::optional<std::string> authorization_url(const std::string& endpoint,
                                             const AuthorizationRequest& request) {
  auto url = parse_url(endpoint);
  if (!url)
    return std::nullopt;
  append_query_pairs(*url, {{"response_type", "code"},
                            {"client_id", request.client_id},
                            {"redirect_uri", request.redirect_uri},
                            {"scope", "openid profile email"},
                            {"state", request.state},
                            {"nonce", request.nonce},
                            {"code_challenge", request.code_challenge},
                            {"code_challenge_method", "S256"},
                            {"kc_idp_hint", request.provider}});
  if (url->scheme != "https" && url->scheme != "http")
    return std::nullopt;
  return url->href();
}

SignInResult start_signin(SignInState& state, AuthPorts ports,
                          const std::optional<std::string>& provider) {
  // Must come first: discover reads state.config without checking it.
  if (!state.config)
    return error();
  const LoginConfig& config = *state.config;
  // A missing provider is looked up as empty text, so it passes only if the configured list has an
  // empty entry.
  const std::string provider_name = provider.value_or("");
  if (std::ranges::find(config.providers, provider_name) == config.providers.end())
    return error();

  // A newer start supersedes the flow that waits for the browser.
  {
    // The old flow is only signalled, not waited for. The lock ends before discovery, which may
    // block on the network.
    std::lock_guard lock(state.pending_flow_mutex);
    if (state.pending_flow) {
      state.pending_flow->store(true);
      state.pending_flow.reset();
    }
  }

  auto discovery = discover(state, ports.http);
  if (!discovery)
    return error();

  const std::string verifier = random_text(ports.random, 32);
  const std::string challenge = code_challenge_of(verifier);
  const std::string expected_state = random_text(ports.random, 16);
  const std::string nonce = random_text(ports.random, 16);

  auto receiver = ports.loopback.bind();
  if (!receiver)
    return error();

  // Shared ownership lets a newer start set the flag and clear the slot while this flow still
  // reads it. withdraw_flag compares pointers, so it recognises this very flag, not an equal
  // value.
  const auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(state.pending_flow_mutex);
    state.pending_flow = flag;
  }
  // The receiver closes when this function returns, whichever way.
  const std::unique_ptr<LoopbackReceiver> listening = std::move(*receiver);

  const std::string redirect_uri =
      "http://127.0.0.1:" + std::to_string(listening->port()) + std::string(kRedirectPath);
  const auto url = authorization_url(
      text_member(*discovery, "authorization_endpoint"),
      {config.client_id, redirect_uri, expected_state, nonce, challenge, provider_name});
  if (!url || !ports.launcher.open(*url)) {
    withdraw_flag(state, flag);
    return error();
  }

  const RedirectOutcome outcome = wait_for_redirect(*listening, expected_state, *flag, ports.clock);
  withdraw_flag(state, flag);
  // A refusal or a timeout reaches the page as "cancel", just like a superseded flow; only a
  // failed receiver is an "error".
  switch (outcome.kind) {
    case RedirectOutcome::Kind::code:
      break;
    case RedirectOutcome::Kind::cancelled:
    case RedirectOutcome::Kind::refused:
    case RedirectOutcome::Kind::timed_out:
      return cancelled();
    case RedirectOutcome::Kind::failed:
      return error();
  }

  const std::string form = serialize_form({{"grant_type", "authorization_code"},
                                           {"code", outcome.code},
                                           {"redirect_uri", redirect_uri},
                                           {"client_id", config.client_id},
                                           {"code_verifier", verifier}});
  // The code and the verifier go exactly where discovery found the issuer's origin: the
  // parser's reading of the endpoint, never the raw text another parser may read otherwise.
  const auto token_endpoint = http_address(text_member(*discovery, "token_endpoint"));
  if (!token_endpoint)
    return error();
  auto response = ports.http.post_form(*token_endpoint, form, {{"Accept", "application/json"}},
                                       kTokenRequestLimit);
  if (!response || response->status >= 400)
    return error();
  // Parsing with exceptions off turns a malformed body into a discarded value instead of a throw.
  const nlohmann::json tokens = nlohmann::json::parse(response->body, nullptr, false);
  if (tokens.is_discarded())
    return error();

  const std::string id_token = text_member(tokens, "id_token");
  auto claims = decode_id_token_claims(id_token);
  if (!claims)
    return error();
  // The nonce is the one sent in the authorization URL, which ties the ID token to this flow and
  // not an earlier one.
  if (!claims_pass(*claims, {config.client_id, config.issuer, nonce, unix_seconds(ports.clock)}))
    return error();

  return SignInSuccess{std::move(*claims), id_token, text_member(tokens, "refresh_token"),
                       std::move(*discovery)};
}

}  // namespace vantor
