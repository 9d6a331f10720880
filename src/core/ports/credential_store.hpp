#pragma once

#include <optional>
#include <string>

namespace vantor {

// Names one secret of the current user in the desktop's credential store.
struct CredentialName {
  std::string target;
  std::string user;
};

// The desktop's store for secrets (a keyring). Every failure is quiet: reading yields
// nothing, writing reports false, removing ignores it.
//
// Threads: any; calls may block (the store may be a separate service).
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret's text; nothing when there is none or the store cannot be reached.
  virtual std::optional<std::string> read(const CredentialName& name) = 0;
  // Creates or replaces the secret.
  virtual bool write(const CredentialName& name, const std::string& text) = 0;
  virtual void remove(const CredentialName& name) = 0;
};

}  // namespace vantor
