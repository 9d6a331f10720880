#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/auth/sign_in_state.hpp"
#include "core/ports/credential_store.hpp"

namespace vantor {

// The one secret the shell keeps: "login.kr.vantor.office", user "login".
CredentialName session_credential_name();

// Both editions refuse records longer than Windows' credential blob allows, so a session
// that fits on one fits on the other.
inline constexpr std::size_t kMaxSessionUtf16Units = 1280;

std::size_t utf16_length(std::string_view utf8_text);

// The small record the page may see: name, email and provider.
nlohmann::json user_from_claims(const nlohmann::json& claims, std::string_view provider);

// Compact JSON with the members of every object in ascending byte order.
std::string compact_record(const nlohmann::json& value);

// The stored session of the configured issuer: the credential store's record, else the
// in-memory fallback when the store has no text. A stored text that is not JSON is no
// session, and the fallback is then not consulted.
std::optional<nlohmann::json> load_session(SignInState& state, CredentialStore& store);

// Into the credential store; into the in-memory fallback when the store refuses it or the
// record is too long for it, removing any older record from the store then.
void save_session(SignInState& state, CredentialStore& store, const nlohmann::json& record);

}  // namespace vantor
