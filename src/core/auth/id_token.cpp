/*
 * Reads the claims out of an ID token and tests them against what the sign-in expects. Decoding
 * only establishes that the payload is JSON; the claim tests cope with any JSON type, so a decoded
 * value can go straight to them. A claim that is absent or of the wrong type fails its test and
 * does not throw.
 */
#include "core/auth/id_token.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "core/auth/encoding.hpp"

namespace vantor {

std::optional<nlohmann::json> decode_id_token_claims(std::string_view id_token) {
  if (std::ranges::count(id_token, '.') != 2)
    return std::nullopt;
  const std::size_t first = id_token.find('.');
  const std::size_t second = id_token.find('.', first + 1);
  std::string_view payload = id_token.substr(first + 1, second - first - 1);
  // base64url_decode refuses "=", so padding written by a provider is dropped first.
  while (!payload.empty() && payload.back() == '=')
    payload.remove_suffix(1);
  const auto bytes = base64url_decode(payload);
  if (!bytes)
    return std::nullopt;
  // With exceptions turned off, bad JSON comes back as a discarded value. An empty payload decodes
  // to empty text and ends here too.
  nlohmann::json claims = nlohmann::json::parse(*bytes, nullptr, false);
  if (claims.is_discarded())
    return std::nullopt;
  return claims;
}

namespace {

bool string_equals(const nlohmann::json& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// Stands in a shared null for an absent claim, static so that the returned reference stays valid.
// Otherwise the reference points into claims and lives no longer than it does.
const nlohmann::json& claim(const nlohmann::json& claims, const char* name) {
  static const nlohmann::json missing;
  if (!claims.is_object())
    return missing;
  const auto it = claims.find(name);
  return it == claims.end() ? missing : *it;
}

}  // namespace

bool claims_pass(const nlohmann::json& claims, const ExpectedClaims& expected) {
  const nlohmann::json& audience = claim(claims, "aud");
  // The audience may be one string or an array; in an array, one matching entry is enough and
  // entries that are not strings are skipped.
  const bool audience_ok =
      string_equals(audience, expected.client_id) ||
      (audience.is_array() && std::ranges::any_of(audience, [&](const nlohmann::json& entry) {
         return string_equals(entry, expected.client_id);
       }));
  if (!audience_ok || !string_equals(claim(claims, "iss"), expected.issuer) ||
      !string_equals(claim(claims, "nonce"), expected.nonce)) {
    return false;
  }

  // Whole seconds only: a fraction or an exponent means the provider wrote something
  // other than a plain expiry time.
  const nlohmann::json& expiry = claim(claims, "exp");
  std::int64_t expires = 0;
  // The unsigned test must come first, because is_number_integer is also true for unsigned values.
  // A value above the int64 range, such as 2^63, becomes 0 and so counts as long expired instead
  // of wrapping to a negative number.
  if (expiry.is_number_unsigned()) {
    const auto value = expiry.get<std::uint64_t>();
    expires = value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                  ? 0
                  : static_cast<std::int64_t>(value);
  } else if (expiry.is_number_integer()) {
    expires = expiry.get<std::int64_t>();
  } else {
    return false;
  }
  // Strictly later: a token whose expiry equals the current second has expired.
  return expires > expected.now_seconds;
}

}  // namespace vantor
