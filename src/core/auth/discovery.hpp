#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "core/auth/sign_in_state.hpp"
#include "core/ports/http_client.hpp"
#include "core/result.hpp"

namespace vantor {

inline constexpr auto kDiscoveryLimit = std::chrono::seconds(15);
inline constexpr const char* kDiscoveryMismatch = "discovery mismatch";

// A string member of a provider document; missing or not a string reads as empty.
std::string text_member(const nlohmann::json& document, const char* name);

// The provider's discovery document, validated against the configured issuer: from the
// cache when a previous call filled it, else fetched. The failure's text is for no one's
// eyes but a developer's. Requires a configuration.
//
// Threads: workers only (it may block on the network for up to 15 seconds).
Result<nlohmann::json> discover(SignInState& state, HttpClient& http);

}  // namespace vantor
