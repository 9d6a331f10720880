/*
 * Answers the page's sign-in operations by tying together the browser flow, the stored session and
 * the provider's logout. A start runs the flow, applies the group rule, and saves the session
 * before reporting success. The tokens go into the saved record, while the page receives only the
 * user part. The dispatcher checks that a configuration exists before calling the helpers, which
 * dereference it without a test of their own.
 */
#include "core/auth/shell_auth.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include "core/auth/browser_signin.hpp"
#include "core/auth/discovery.hpp"
#include "core/auth/session.hpp"
#include "core/url/url.hpp"

namespace vantor {

namespace {

constexpr std::string_view kGroupIssuerSuffix = "/realms/vantor";
// Matched as whole strings: "/vantor/staff/x" is not admitted by "/vantor/staff".
constexpr std::array<std::string_view, 3> kAdmittedGroups = {"/vantor/staff", "/vantor/manager",
                                                             "/vantor/admin"};

nlohmann::json signed_out(const LoginConfig& config) {
  return {{"signedIn", false}, {"providers", config.providers}};
}

nlohmann::json failed(std::string_view code) {
  return {{"signedIn", false}, {"error", code}};
}

nlohmann::json start(SignInState& state, AuthPorts ports,
                     const std::optional<std::string>& provider) {
  SignInResult result = start_signin(state, ports, provider);
  if (const auto* failure = std::get_if<SignInFailure>(&result))
    return failed(failure->code);
  auto& success = std::get<SignInSuccess>(result);
  const LoginConfig& config = *state.config;

  // Decided before anything is saved, so a refused user leaves no session here. The provider has
  // already opened one by then, and it is asked to end it.
  if (denied_by_group(config.issuer, success.claims)) {
    end_session(ports.http, config.client_id, success.discovery, success.refresh_token);
    return failed("denied");
  }
  // Without a provider argument the user record carries an empty provider.
  nlohmann::json user = user_from_claims(success.claims, provider.value_or(""));
  save_session(state, ports.credentials,
               {{"idToken", success.id_token},
                {"issuer", config.issuer},
                {"refreshToken", success.refresh_token},
                {"user", user}});
  return {{"signedIn", true}, {"user", std::move(user)}};
}

nlohmann::json logout(SignInState& state, AuthPorts ports) {
  // Read before the removals below, because the record holds the refresh token that the provider
  // needs to end its session.
  const auto record = load_session(state, ports.credentials);
  {
    std::lock_guard lock(state.session_fallback_mutex);
    state.session_fallback.reset();
  }
  // Both local copies are gone before the network is used, so the user is signed out here even
  // when the provider cannot be reached.
  ports.credentials.remove(session_credential_name());
  if (record) {
    if (auto discovery = discover(state, ports.http)) {
      end_session(ports.http, state.config->client_id, *discovery,
                  text_member(*record, "refreshToken"));
    }
  }
  return nullptr;
}

}  // namespace

void end_session(HttpClient& http, const std::string& client_id, const nlohmann::json& discovery,
                 const std::string& refresh_token) {
  // The object test must precede find, and without a refresh token there is no session to name to
  // the provider.
  if (!discovery.is_object() || refresh_token.empty())
    return;
  const auto endpoint = discovery.find("end_session_endpoint");
  if (endpoint == discovery.end() || !endpoint->is_string())
    return;
  // The refresh token goes where discovery's origin check looked: the parser's reading.
  const auto address = http_address(endpoint->get_ref<const std::string&>());
  if (!address)
    return;
  (void)http.post_form(*address,
                       serialize_form({{"client_id", client_id}, {"refresh_token", refresh_token}}),
                       {}, kEndSessionLimit);
}

bool denied_by_group(const std::string& issuer, const nlohmann::json& claims) {
  // The group rule applies to issuers with this suffix alone; any other issuer is admitted without
  // looking at the claims. The match relies on parse_login_config having removed trailing slashes.
  if (!issuer.ends_with(kGroupIssuerSuffix))
    return false;
  if (!claims.is_object())
    return true;
  // For such an issuer, missing or malformed groups mean denied. An empty array is denied too,
  // since none_of is true when there is nothing to test.
  const auto groups = claims.find("groups");
  if (groups == claims.end() || !groups->is_array())
    return true;
  return std::ranges::none_of(*groups, [](const nlohmann::json& group) {
    return group.is_string() &&
           std::ranges::find(kAdmittedGroups, group.get_ref<const std::string&>()) !=
               kAdmittedGroups.end();
  });
}

// "start" needs an explicit failure to show; the other operations get null, the same answer as an
// unknown operation or a finished logout.
nlohmann::json answer_without_sign_in(std::string_view op) {
  if (op == "start")
    return failed("error");
  return nullptr;
}

nlohmann::json handle_auth(SignInState& state, AuthPorts ports, std::string_view op,
                           const std::optional<std::string>& provider) {
  if (op != "session" && op != "start" && op != "logout")
    return nullptr;
  if (!state.config)
    return answer_without_sign_in(op);
  if (op == "start")
    return start(state, ports, provider);
  if (op == "logout")
    return logout(state, ports);
  // What remains is "session". It is answered from the saved record without contacting the
  // provider, and the list of providers is sent only when nobody is signed in.
  const auto record = load_session(state, ports.credentials);
  if (!record)
    return signed_out(*state.config);
  return {{"signedIn", true}, {"user", record->at("user")}};
}

}  // namespace vantor
