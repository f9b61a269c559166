// The account's keychain on a real Secret Service (gnome-keyring on a private bus, started by
// with_keyring.sh): the refresh token of a sign-in lands in the ".account" service, long tokens
// are split, and sign-out removes the item and every part.
#include "support.hpp"

#include <cstdlib>

namespace bramble::account::testing {
namespace {

TEST(OsKeychain, KeepsTheRefreshTokenOfASignInAndRemovesItOnSignOut) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_FAIL() << "run through with_keyring.sh: no session bus";
  EXPECT_EQ(account_service(), "app.tidemark.desktop.account");
  TempDir dir;
  auto db = store::SqliteStore::open(dir.path() / "chats.db", database_key()).value();
  auto kv = std::make_shared<StoreKv>([db]() -> std::expected<std::shared_ptr<store::SqliteStore>, std::string> { return db; });
  CognitoFake cognito;
  ServiceFake service;
  auto keychain = os_keychain();
  auto account = Account::create(config_for(cognito, service.base_url()), keychain, kv);
  ASSERT_EQ(cognito_fake::sign_in(*account, cognito, "ann@example.com"), "");
  const std::string sub = *cognito.sub_of("ann@example.com");
  keys::OsEntries raw(account_service());
  EXPECT_EQ(raw.get(sub).value(), cognito.issued_refresh_tokens().back());

  const std::string long_token(4000, 'k');
  ASSERT_TRUE(account->keychain_set(sub, long_token));
  EXPECT_TRUE(raw.get(sub + "#1").value()) << "stored in parts";
  EXPECT_EQ(account->keychain_get(sub).value(), long_token);

  ASSERT_TRUE(account->sign_out());
  EXPECT_FALSE(raw.get(sub).value());
  EXPECT_FALSE(raw.get(sub + "#1").value());
  EXPECT_FALSE(db->kv_get(kActiveSub).value());
}

}  // namespace
}  // namespace bramble::account::testing
