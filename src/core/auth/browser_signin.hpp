#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/auth/auth_ports.hpp"
#include "core/auth/sign_in_state.hpp"

namespace vantor {

inline constexpr auto kTokenRequestLimit = std::chrono::seconds(20);

struct SignInSuccess {
  nlohmann::json claims;
  std::string id_token;
  std::string refresh_token;  // empty when the provider sent none
  nlohmann::json discovery;
};

// The page-visible failure codes of a start: "error" or "cancel".
struct SignInFailure {
  std::string code;
};

using SignInResult = std::variant<SignInSuccess, SignInFailure>;

// The authorization request: the endpoint with the PKCE, state and nonce pairs appended
// after any query it has. Nothing when the endpoint is not an http(s) URL.
struct AuthorizationRequest {
  std::string client_id;
  std::string redirect_uri;
  std::string state;
  std::string nonce;
  std::string code_challenge;
  std::string provider;
};
std::optional<std::string> authorization_url(const std::string& endpoint,
                                             const AuthorizationRequest& request);

// The S256 code challenge of a verifier.
std::string code_challenge_of(const std::string& verifier);

// The authorization code flow with PKCE through the user's browser and a loopback
// redirect. Cancels the flow that was waiting for the browser when it begins.
//
// Threads: a worker; blocks for up to five minutes plus the network limits.
SignInResult start_signin(SignInState& state, AuthPorts ports,
                          const std::optional<std::string>& provider);

}  // namespace vantor
