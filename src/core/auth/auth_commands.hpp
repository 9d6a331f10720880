#pragma once

#include <memory>
#include <mutex>

#include "core/auth/shell_auth.hpp"
#include "core/bridge/commands.hpp"
#include "core/ports/ports.hpp"

namespace vantor {

// The page's sign-in command. It runs on a worker: "start" waits for the browser for
// minutes.
class AuthCommands {
 public:
  explicit AuthCommands(Ports ports);

  // The commands call back into this object: it outlives every dispatch.
  void register_into(Commands& commands);

  // Sign-in for shell_auth; without it the command answers as when sign-in is not configured.
  void attach_sign_in(std::shared_ptr<SignInService> sign_in);

 private:
  CommandAnswer auth(const CommandCall& call);

  Ports ports_;
  std::mutex sign_in_mutex_;
  std::shared_ptr<SignInService> sign_in_;
};

}  // namespace vantor
