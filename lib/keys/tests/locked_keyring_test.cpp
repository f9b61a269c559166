// A locked keyring is a keychain failure, never a missing item (run through with_keyring.sh).
#include <bramble/keys/install_key.hpp>
#include <bramble/keys/keychain.hpp>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>

namespace bramble::keys {
namespace {

// Locks the default collection, as the desktop does when the screen locks. Unlocking needs a
// prompt, which a session without a display cannot show.
void lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error ? error->message : "");
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "no default collection");
  GList* objects = g_list_append(nullptr, collection);
  const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_EQ(locked, 1);
  g_object_unref(collection);
  g_object_unref(service);
}

TEST(LockedKeyring, ReadsAndWritesFailAsUnavailable) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through with_keyring.sh";
  OsKeychain keychain;
  ASSERT_TRUE(create(keychain).has_value());
  OsEntries entries(service_name(".account"));
  ASSERT_TRUE(entries.set("someone", "token").has_value());

  lock_default_collection();

  auto key = keychain.get();
  ASSERT_FALSE(key.has_value()) << "a locked keyring read as " << (key->has_value() ? "a key" : "no key");
  EXPECT_EQ(key.error().code, codes::key_read_failed);
  auto token = entries.get("someone");
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().code, codes::keychain_unavailable);
  auto missing = entries.get("nobody");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, codes::keychain_unavailable);
  EXPECT_EQ(entries.set("someone", "new").error().code, codes::keychain_unavailable);
  EXPECT_FALSE(entries.remove("someone").has_value());
}

}  // namespace
}  // namespace bramble::keys
