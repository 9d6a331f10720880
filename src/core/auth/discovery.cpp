#include "core/auth/discovery.hpp"

#include "core/url/url.hpp"

namespace vantor {

std::string text_member(const nlohmann::json& document, const char* name) {
  if (!document.is_object())
    return {};
  const auto it = document.find(name);
  return it != document.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<nlohmann::json> discover(SignInState& state, HttpClient& http) {
  {
    std::lock_guard lock(state.discovery_mutex);
    if (state.discovery_cache)
      return *state.discovery_cache;
  }
  const std::string& issuer = state.config->issuer;
  // Sent as the URL parser reads it, the reading the issuer's checks at start-up used.
  const auto address = http_address(issuer + "/.well-known/openid-configuration");
  if (!address)
    return fail("the issuer is not an http or https address");
  auto response = http.get(*address, {{"Accept", "application/json"}}, kDiscoveryLimit);
  if (!response)
    return std::unexpected(response.error());
  if (response->status >= 400)
    return fail("discovery answered with status " + std::to_string(response->status));
  nlohmann::json document = nlohmann::json::parse(response->body, nullptr, false);
  if (document.is_discarded())
    return fail("discovery document is not JSON");

  // The endpoints the browser and the token request go to must belong to the configured
  // issuer: a document that points elsewhere would hand the user's code to a stranger.
  if (!document.is_object() || text_member(document, "issuer") != issuer ||
      !same_origin(text_member(document, "authorization_endpoint"), issuer) ||
      !same_origin(text_member(document, "token_endpoint"), issuer)) {
    return fail(kDiscoveryMismatch);
  }
  // A foreign end-session endpoint would receive the refresh token; sign-out then simply
  // skips that request.
  if (document.contains("end_session_endpoint") &&
      !same_origin(text_member(document, "end_session_endpoint"), issuer)) {
    document.erase("end_session_endpoint");
  }

  std::lock_guard lock(state.discovery_mutex);
  state.discovery_cache = document;
  return document;
}

}  // namespace vantor
