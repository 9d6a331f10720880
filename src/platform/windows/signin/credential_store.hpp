#pragma once

#include "core/ports/credential_store.hpp"

namespace vantor {

// The Windows Credential Manager: one generic credential per name (TargetName the name's
// target, UserName its user), kept for the user on this computer and in their roaming
// profile (CRED_PERSIST_ENTERPRISE), the text stored as UTF-16LE without a terminating zero.
//
// A text longer than 1280 UTF-16 code units (Windows' 2560-byte blob limit) is refused here,
// before the call: Windows would refuse it too, but not every implementation of these
// functions does (Wine accepts it), and the Linux edition refuses the same texts. A stored
// blob that is not whole UTF-16 (an odd length, a lone surrogate) reads as nothing.
//
// Threads: any; each call is one synchronous call into the Credential Manager.
class WindowsCredentialStore final : public CredentialStore {
 public:
  std::optional<std::string> read(const CredentialName& name) override;
  bool write(const CredentialName& name, const std::string& text) override;
  void remove(const CredentialName& name) override;
};

}  // namespace vantor
