// OsEntries on the Secret Service through libsecret.
//
// Reads and deletes search with locked items included and then look at the lock state
// themselves: libsecret's simple lookup quietly skips items it could not unlock, so a locked
// keyring would read as "no such item", which callers must never take for a missing key.
#include <bramble/keys/keychain.hpp>
#include <bramble/keys/secret_key.hpp>

#include <libsecret/secret.h>

#include <memory>
#include <utility>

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

Error unavailable(std::string cause) {
  return Error{std::string(codes::keychain_unavailable), "the keychain is unavailable or locked", std::move(cause)};
}

// Every libsecret failure means the Secret Service could not do the work: no service on the
// bus, a locked collection, a refused or cancelled prompt.
Error keychain_failure(GError* error) {
  Error made = unavailable(error != nullptr && error->message != nullptr ? error->message
                                                                          : "unknown Secret Service error");
  if (error != nullptr) g_error_free(error);
  return made;
}

struct ItemList {
  GList* items = nullptr;
  ItemList() = default;
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  ItemList(ItemList&& other) noexcept : items(std::exchange(other.items, nullptr)) {}
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// The items of (service, account), unlocked when the service lets it happen without a prompt
// being refused; any item left locked is a failure.
std::expected<ItemList, Error> find_items(const std::string& service_text, const std::string& account,
                                          bool load_secrets) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) return std::unexpected(keychain_failure(error));
  GHashTable* attributes =
      secret_attributes_build(schema(), "service", service_text.c_str(), "account", account.c_str(), nullptr);
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                    (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0));
  ItemList found;
  found.items = secret_service_search_sync(service, schema(), attributes, flags, nullptr, &error);
  g_hash_table_unref(attributes);
  if (error != nullptr) {
    g_object_unref(service);
    return std::unexpected(keychain_failure(error));
  }
  if (found.items == nullptr) {
    // Not every Secret Service lists the items of a locked collection: while the collection
    // new items go to is locked, nothing found proves nothing.
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    const bool locked = collection != nullptr && secret_collection_get_locked(collection);
    if (collection != nullptr) g_object_unref(collection);
    g_object_unref(service);
    if (error != nullptr) return std::unexpected(keychain_failure(error));
    if (locked) return std::unexpected(unavailable("the keychain is locked"));
    return found;
  }
  g_object_unref(service);
  for (GList* node = found.items; node != nullptr; node = node->next) {
    if (secret_item_get_locked(SECRET_ITEM(node->data)))
      return std::unexpected(unavailable("the keychain item for " + account + " is locked"));
  }
  return found;
}

}  // namespace

std::expected<std::optional<std::string>, Error> OsEntries::get(std::string_view account_view) {
  const std::string account(account_view);
  auto found = find_items(service_, account, true);
  if (!found) return std::unexpected(found.error());
  if (found->items == nullptr) return std::optional<std::string>();

  SecretValue* value = secret_item_get_secret(SECRET_ITEM(found->items->data));
  if (value == nullptr) return std::unexpected(unavailable("the keychain gave no secret for " + account));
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
  auto found = find_items(service_, account, false);
  if (!found) return std::unexpected(found.error());
  bool removed = false;
  for (GList* node = found->items; node != nullptr; node = node->next) {
    GError* error = nullptr;
    if (!secret_item_delete_sync(SECRET_ITEM(node->data), nullptr, &error))
      return std::unexpected(keychain_failure(error));
    removed = true;
  }
  return removed;
}

}  // namespace bramble::keys
