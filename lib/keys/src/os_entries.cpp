// OsEntries on the Secret Service through libsecret.
#include <bramble/keys/keychain.hpp>
#include <bramble/keys/secret_key.hpp>

#include <libsecret/secret.h>

namespace bramble::keys {

std::string service_name(std::string_view suffix) {
  std::string name(kAppIdentifier);
  name += suffix;
  return name;
}

namespace {

const SecretSchema* schema() {
  static const SecretSchema generic = [] {
    SecretSchema made{};
    made.name = "org.freedesktop.Secret.Generic";
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    made.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return made;
  }();
  return &generic;
}

// Every libsecret failure means the Secret Service could not do the work: no service on the
// bus, a locked collection, a refused or cancelled prompt. A missing item is not a failure.
Error keychain_failure(GError* error) {
  Error made{std::string(codes::keychain_unavailable), "the keychain is unavailable or locked",
             error != nullptr && error->message != nullptr ? error->message : "unknown Secret Service error"};
  if (error != nullptr) g_error_free(error);
  return made;
}

}  // namespace

std::expected<std::optional<std::string>, Error> OsEntries::get(std::string_view account_view) {
  const std::string account(account_view);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                          "account", account.c_str(), nullptr);
  if (error != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return std::unexpected(keychain_failure(error));
  }
  if (value == nullptr) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  if (!g_utf8_validate_len(bytes, length, nullptr)) {
    secret_value_unref(value);
    return std::unexpected(Error{std::string(codes::keychain_bad_value),
                                 "the keychain item for " + account + " is not text", ""});
  }
  std::optional<std::string> text(std::in_place, bytes, length);
  secret_value_unref(value);
  return text;
}

std::expected<void, Error> OsEntries::set(std::string_view account_view, std::string_view text_view) {
  const std::string account(account_view);
  std::string text(text_view);  // libsecret wants a terminated string
  const std::string label = service_ + " " + account;
  GError* error = nullptr;
  const gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                     text.c_str(), nullptr, &error, "service", service_.c_str(),
                                                     "account", account.c_str(), nullptr);
  wipe(text);
  if (error != nullptr || !stored) return std::unexpected(keychain_failure(error));
  return {};
}

std::expected<bool, Error> OsEntries::remove(std::string_view account_view) {
  const std::string account(account_view);
  GError* error = nullptr;
  const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                      "account", account.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(keychain_failure(error));
  return removed != FALSE;
}

}  // namespace bramble::keys
