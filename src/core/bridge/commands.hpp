#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/auth/shell_auth.hpp"
#include "core/bridge/command_call.hpp"
#include "core/bridge/messages.hpp"
#include "core/documents/opener.hpp"
#include "core/migrate/hand_over.hpp"
#include "core/ports/ports.hpp"
#include "core/shell/close_handshake.hpp"
#include "core/shell/shell.hpp"
#include "core/shell/windows.hpp"

namespace vantor {

// True for labels "main" and "w..." (every document window).
bool label_has_permission(std::string_view label);
// True when the URL's origin is the app origin (scheme, host, no port).
bool has_app_origin(std::string_view url);
// A request header's value: empty unless it holds only tab and visible ASCII; then
// percent-decoded, invalid UTF-8 replaced by U+FFFD.
std::string decode_header(const std::map<std::string, std::string>& headers, std::string_view name);

// The page's commands: permission rule, argument decoding, threads, sender check, then
// each command's behaviour.
//
// Threads: dispatch on the UI thread (where the transport delivers calls). Synchronous
// commands answer before dispatch returns; asynchronous ones run on a worker thread and
// answer from there.
class Commands {
 public:
  Commands(Shell& shell, Ports ports, Windows& windows, Messenger& messenger,
           DocumentOpener& opener, CloseHandshake& close_handshake);

  void dispatch(CommandCall call, Responder respond);

  // Sign-in for shell_auth; without it the command answers as when sign-in is not configured.
  void attach_sign_in(std::shared_ptr<SignInService> sign_in);

  // Exposed for tests: each command body after decoding, on its own thread.
  CommandAnswer run(const CommandCall& call);
  MigrationHandOver& migration_hand_over() { return migration_; }

 private:
  bool sender_ok(const CommandCall& call);

  CommandAnswer open_bytes(const CommandCall& call);
  CommandAnswer log_open_failure(const CommandCall& call);
  CommandAnswer pick_file(const CommandCall& call);
  CommandAnswer pick_files(const CommandCall& call);
  CommandAnswer doc_state(const CommandCall& call);
  CommandAnswer app_version(const CommandCall& call);
  CommandAnswer set_language(const CommandCall& call);
  CommandAnswer save_file(const CommandCall& call);
  CommandAnswer save_as(const CommandCall& call);
  CommandAnswer print(const CommandCall& call);
  CommandAnswer update_action(const CommandCall& call);
  CommandAnswer close_ack(const CommandCall& call);
  CommandAnswer close_answer(const CommandCall& call);
  CommandAnswer auth(const CommandCall& call);

  Shell& shell_;
  Ports ports_;
  Windows& windows_;
  Messenger& messenger_;
  DocumentOpener& opener_;
  CloseHandshake& close_handshake_;
  std::mutex sign_in_mutex_;
  std::shared_ptr<SignInService> sign_in_;
  MigrationHandOver migration_{shell_, ports_, messenger_};
};

}  // namespace vantor
