/*
 * Stores, reads and deletes the secret of one account through libsecret's blocking calls. The
 * three operations share one schema and the same service and account attributes, so they meet at
 * the same item only when the account text is identical. Library errors pass through take_error,
 * which copies the message and frees the GError.
 */
#include "desktop/commands/keyring.hpp"

#include <libsecret/secret.h>

#include <cstring>

#include "core/platform.hpp"

namespace vault_desktop::commands::keyring {

namespace {

// Items are found by their two attributes alone, whichever tool wrote them.
const SecretSchema* schema() {
  // The entry with the null name ends the attribute list.
  static const SecretSchema s = {"org.quillborn.QuickUnlock",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of error. A null error gives the fallback text, which covers a store that
// returns false without setting one.
std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown Secret Service error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

std::string account_for(std::string_view vault_path) { return "vault:" + std::string(vault_path); }

Outcome<std::string> read_secret(std::string_view account) {
  const std::string acc(account);
  const std::string service(kService);
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                              acc.c_str(), nullptr);
  if (error != nullptr) return Failure{take_error(error)};
  // A lookup without a match returns null and sets no error, so absence is told apart from failure
  // only after the error check.
  if (secret == nullptr) return Failure{"no secure unlock item for this vault"};
  std::string text(secret);
  secret_password_free(secret);  // wipes libsecret's copy
  return text;
}

Outcome<bool> store_secret(std::string_view account, std::string_view secret) {
  const std::string acc(account);
  const std::string service(kService);
  const std::string label = "Quillborn quick unlock (" + acc + ")";
  GError* error = nullptr;
  std::string value(secret);
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                 nullptr, &error, "service", service.c_str(), "account", acc.c_str(),
                                                 nullptr);
  // The wipe comes before the result is looked at, so the local copy is cleared on failure too;
  // the caller's own buffer is left to the caller.
  vault_core::platform::secure_wipe(value.data(), value.size());
  if (error != nullptr || !ok) return Failure{take_error(error)};
  return true;
}

Outcome<Found> delete_secret(std::string_view account) {
  const std::string acc(account);
  const std::string service(kService);
  GError* error = nullptr;
  const gboolean removed =
      secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", acc.c_str(), nullptr);
  // False also stands for "nothing matched", so the error has to be checked before removed is
  // read.
  if (error != nullptr) return Failure{take_error(error)};
  return removed ? Found::Yes : Found::No;
}

}  // namespace vault_desktop::commands::keyring
