#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/auth/auth_ports.hpp"
#include "core/auth/sign_in_state.hpp"

namespace vantor {

inline constexpr auto kEndSessionLimit = std::chrono::seconds(10);

// Asks the provider to end the session of a refresh token; silent in every way.
void end_session(HttpClient& http, const std::string& client_id, const nlohmann::json& discovery,
                 const std::string& refresh_token);

// True when the issuer asks for a group and the claims carry none of the admitted ones.
bool denied_by_group(const std::string& issuer, const nlohmann::json& claims);

// The page's sign-in ops "session", "start" and "logout". The page gets whether someone
// is signed in, a small user record, the providers and short failure codes; never a
// token or a code.
//
// Threads: workers; "start" blocks for up to five minutes, the others on the credential
// store and, for "logout", the network.
nlohmann::json handle_auth(SignInState& state, AuthPorts ports, std::string_view op,
                           const std::optional<std::string>& provider);

// The answer when the program has no way to sign in at all (no configuration).
nlohmann::json answer_without_sign_in(std::string_view op);

// The sign-in state with the ports it runs on, as the command surface holds it.
class SignInService {
 public:
  SignInService(std::shared_ptr<SignInState> state, AuthPorts ports)
      : state_(std::move(state)), ports_(ports) {}
  nlohmann::json handle(std::string_view op, const std::optional<std::string>& provider) {
    return handle_auth(*state_, ports_, op, provider);
  }

 private:
  std::shared_ptr<SignInState> state_;
  AuthPorts ports_;
};

}  // namespace vantor
