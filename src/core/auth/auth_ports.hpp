#pragma once

#include "core/ports/credential_store.hpp"
#include "core/ports/environment.hpp"
#include "core/ports/http_client.hpp"
#include "core/ports/loopback_receiver.hpp"
#include "core/ports/url_launcher.hpp"

namespace vantor {

// The parts of the world that sign-in reaches. Owned by the platform's entry (or a test),
// outliving every sign-in call.
struct AuthPorts {
  HttpClient& http;
  LoopbackListener& loopback;
  UrlLauncher& launcher;
  CredentialStore& credentials;
  SecureRandom& random;
  Clock& clock;
};

}  // namespace vantor
