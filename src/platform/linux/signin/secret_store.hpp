#pragma once

#include "core/ports/credential_store.hpp"

namespace vantor::linux_edition {

// The desktop's Secret Service (GNOME Keyring, KWallet) through libsecret: one item per
// name, schema "kr.vantor.office.Login" with the attributes target and user, in the
// default collection. A missing service, a locked collection or a refused prompt are all
// quiet failures. A text longer than 1280 UTF-16 code units is refused, as Windows'
// Credential Manager refuses it.
//
// Threads: any; the calls are synchronous D-Bus round trips.
class SecretServiceStore final : public CredentialStore {
 public:
  std::optional<std::string> read(const CredentialName& name) override;
  bool write(const CredentialName& name, const std::string& text) override;
  void remove(const CredentialName& name) override;
};

}  // namespace vantor::linux_edition
