#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/auth/sign_in_state.hpp"

namespace vantor {

// The claims in an ID token's middle segment. The signature is not checked: the token
// comes straight from the token endpoint over the connection the shell opened itself.
// Nothing unless the text has exactly three segments and the middle one is base64url
// JSON. A JSON value that is not an object is returned as it is.
std::optional<nlohmann::json> decode_id_token_claims(std::string_view id_token);

struct ExpectedClaims {
  std::string_view client_id;
  std::string_view issuer;
  std::string_view nonce;
  std::int64_t now_seconds = 0;  // UTC seconds since 1970
};

// The audience, issuer, nonce and expiry tests; all must pass.
bool claims_pass(const nlohmann::json& claims, const ExpectedClaims& expected);

}  // namespace vantor
