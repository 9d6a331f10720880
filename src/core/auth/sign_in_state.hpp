#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantor {

// The validated content of extra/login.json.
struct LoginConfig {
  std::string issuer;  // as written, every trailing "/" removed
  std::string client_id;
  std::vector<std::string> providers;  // "google", "apple", in that order; never empty
};

// Set from another start to ask a flow that waits for the browser to stop.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// What every sign-in call shares, from start-up to the end of the process.
//
// Threads: any. Each optional member has its own lock, held only to read, copy or replace
// the value, never together with another and never across a network call or a wait.
struct SignInState {
  explicit SignInState(std::optional<LoginConfig> login) : config(std::move(login)) {}

  // Absent: sign-in is unavailable for this run.
  const std::optional<LoginConfig> config;

  // The session record when the credential store refused it.
  std::mutex session_fallback_mutex;
  std::optional<nlohmann::json> session_fallback;

  // The last validated discovery document; never cleared.
  std::mutex discovery_mutex;
  std::optional<nlohmann::json> discovery_cache;

  // The flag of the flow that now waits for the browser.
  std::mutex pending_flow_mutex;
  CancelFlag pending_flow;
};

}  // namespace vantor
