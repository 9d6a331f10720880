/*
 * Keeps login texts in the desktop's secret service, one per pair of target and user. Reading,
 * writing and removing pass the same schema and attributes, so each finds what the others stored.
 * Calls block, and errors are dropped after reducing them to an empty or false result, or to
 * nothing for removal.
 */
#include "platform/linux/signin/secret_store.hpp"

#include <libsecret/secret.h>

#include "core/auth/session.hpp"

namespace vantor::linux_edition {

namespace {

const SecretSchema* login_schema() {
  // Static because callers receive its address; the null name ends the attribute list.
  static const SecretSchema schema = {
      "kr.vantor.office.Login",
      SECRET_SCHEMA_NONE,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

}  // namespace

std::optional<std::string> SecretServiceStore::read(const CredentialName& name) {
  GError* error = nullptr;
  gchar* secret =
      secret_password_lookup_sync(login_schema(), nullptr, &error, "target", name.target.c_str(),
                                  "user", name.user.c_str(), nullptr);
  g_clear_error(&error);
  // Null covers both a failed lookup and a name with nothing stored; the caller cannot tell them
  // apart.
  if (secret == nullptr)
    return std::nullopt;
  std::string text(secret);
  // The text is copied first, since this call wipes and frees libsecret's buffer.
  secret_password_free(secret);
  return text;
}

bool SecretServiceStore::write(const CredentialName& name, const std::string& text) {
  // Windows' Credential Manager holds no more; both editions refuse the same texts.
  if (utf16_length(text) > kMaxSessionUtf16Units)
    return false;
  GError* error = nullptr;
  // Storing under attributes already in use replaces that item.
  const gboolean stored = secret_password_store_sync(
      login_schema(), SECRET_COLLECTION_DEFAULT, "반토르 오피스 로그인", text.c_str(), nullptr,
      &error, "target", name.target.c_str(), "user", name.user.c_str(), nullptr);
  g_clear_error(&error);
  return stored;
}

void SecretServiceStore::remove(const CredentialName& name) {
  GError* error = nullptr;
  secret_password_clear_sync(login_schema(), nullptr, &error, "target", name.target.c_str(), "user",
                             name.user.c_str(), nullptr);
  g_clear_error(&error);
}

}  // namespace vantor::linux_edition
