/*
 * Builds, stores and reloads the signed-in session. A record goes to the credential store, or to
 * the in-memory fallback in the shared state when the store cannot take it, and loading looks in
 * the same order. A loaded record is accepted only for the issuer configured now, so a changed
 * configuration makes an old session disappear. The fallback is touched under its mutex, which is
 * not held during store calls.
 */
#include "core/auth/session.hpp"

#include "core/app_identity.hpp"
#include "core/text/utf8.hpp"

namespace vantor {

namespace {

constexpr std::size_t kMaxNameScalars = 100;
constexpr std::size_t kMaxEmailScalars = 200;

std::optional<std::string> non_empty_string(const nlohmann::json& claims, const char* name) {
  if (!claims.is_object())
    return std::nullopt;
  const auto it = claims.find(name);
  if (it == claims.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

CredentialName session_credential_name() {
  return {"login." + std::string(kAppId), "login"};
}

// A scalar from U+10000 up needs a surrogate pair and counts as two; anything else counts as one,
// including an invalid step. "a", "한" and "😀" together give 1 + 1 + 2 = 4.
std::size_t utf16_length(std::string_view utf8_text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8_text.size();) {
    const Utf8Step step = utf8_step(utf8_text, i);
    units += step.valid && step.scalar >= 0x10000 ? 2 : 1;
    i += step.length;
  }
  return units;
}

nlohmann::json user_from_claims(const nlohmann::json& claims, std::string_view provider) {
  // The first non-empty string wins, so an empty "name" falls through to the next claim like a
  // missing one.
  std::string name = non_empty_string(claims, "name")
                         .or_else([&] { return non_empty_string(claims, "preferred_username"); })
                         .or_else([&] { return non_empty_string(claims, "email"); })
                         .value_or("사용자");
  std::string email;
  if (claims.is_object()) {
    if (const auto it = claims.find("email"); it != claims.end() && it->is_string())
      email = it->get<std::string>();
  }
  // An unrecognised provider is recorded as empty text, so the page sees no name other than these
  // two.
  const bool known_provider = provider == "google" || provider == "apple";
  return {{"name", utf8_prefix(name, kMaxNameScalars)},
          {"email", utf8_prefix(email, kMaxEmailScalars)},
          {"provider", known_provider ? std::string(provider) : std::string()}};
}

std::string compact_record(const nlohmann::json& value) {
  // nlohmann keeps object members in a sorted map, so dump() already orders them.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<nlohmann::json> load_session(SignInState& state, CredentialStore& store) {
  std::optional<nlohmann::json> value;
  const auto text = store.read(session_credential_name());
  // Text that is not valid UTF-8 is treated like no text and leads to the fallback, unlike valid
  // text that fails to parse, which ends the search.
  if (text && is_valid_utf8(*text)) {
    nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, false);
    if (parsed.is_discarded())
      return std::nullopt;
    value = std::move(parsed);
  } else {
    std::lock_guard lock(state.session_fallback_mutex);
    value = state.session_fallback;
  }
  if (!value || !value->is_object() || !state.config)
    return std::nullopt;
  const auto issuer = value->find("issuer");
  // The test for "user" is relied on by handle_auth, which reads that member with at() and would
  // throw without it.
  if (issuer == value->end() || !issuer->is_string() ||
      issuer->get_ref<const std::string&>() != state.config->issuer || !value->contains("user")) {
    return std::nullopt;
  }
  return value;
}

void save_session(SignInState& state, CredentialStore& store, const nlohmann::json& record) {
  const std::string text = compact_record(record);
  // The length is tested first, so a record that is too long is never offered to the store.
  const bool stored =
      utf16_length(text) <= kMaxSessionUtf16Units && store.write(session_credential_name(), text);
  // An older record left in the store would be read in preference to the fallback, and the
  // page would show the previous sign-in instead of this one.
  if (!stored)
    store.remove(session_credential_name());
  std::lock_guard lock(state.session_fallback_mutex);
  // Clearing the fallback after a successful write keeps an earlier session from resurfacing if
  // the store later has no text.
  if (stored)
    state.session_fallback.reset();
  else
    state.session_fallback = record;
}

}  // namespace vantor
