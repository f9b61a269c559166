// The Secret Service entries against a real gnome-keyring (started by with_keyring.sh).
#include <bramble/keys/install_key.hpp>
#include <bramble/keys/keychain.hpp>
#include <bramble/keys/split_secret.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace bramble::keys {
namespace {

class SecretService : public ::testing::Test {
 protected:
  // Fails instead of skipping, so a run without the keyring cannot pass silently.
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      GTEST_FAIL() << "run through with_keyring.sh: no session bus";
  }
};

TEST_F(SecretService, StoresReadsOverwritesAndDeletesAnItem) {
  OsEntries entries(service_name(".test"));
  // A missing item reads as nullopt, and removing it reports false rather than an error.
  EXPECT_EQ(entries.get("alice").value(), std::nullopt);
  EXPECT_FALSE(entries.remove("alice").value());

  ASSERT_TRUE(entries.set("alice", "first secret").has_value());
  EXPECT_EQ(entries.get("alice").value(), "first secret");
  // Setting again overwrites; multi-byte UTF-8, including a code point above 0xFFFF, comes back
  // unchanged.
  ASSERT_TRUE(entries.set("alice", "second secret \u00e9\U0001F30A").has_value());
  EXPECT_EQ(entries.get("alice").value(), "second secret \u00e9\U0001F30A");

  // Items are told apart by service and by account.
  OsEntries other_service(service_name(".other"));
  EXPECT_EQ(other_service.get("alice").value(), std::nullopt);
  // "alice#1" is a separate account, the name a split part of "alice" would use.
  EXPECT_EQ(entries.get("alice#1").value(), std::nullopt);
  ASSERT_TRUE(other_service.set("alice", "elsewhere").has_value());
  EXPECT_EQ(entries.get("alice").value(), "second secret \u00e9\U0001F30A");

  EXPECT_TRUE(entries.remove("alice").value());
  EXPECT_EQ(entries.get("alice").value(), std::nullopt);
  EXPECT_FALSE(entries.remove("alice").value());
  EXPECT_EQ(other_service.get("alice").value(), "elsewhere");
}

TEST_F(SecretService, HoldsASplitSecret) {
  OsEntries entries(service_name(".account"));
  std::string token;
  // 3000 ASCII letters: part #2 starting at offset 2546 means chunks 0 and 1 together hold 2546
  // characters, leaving 454 for part 2.
  for (int i = 0; i < 3000; ++i) token += static_cast<char>('A' + i % 26);
  ASSERT_TRUE(split::write(entries, "me@example.com", token).has_value());
  EXPECT_EQ(split::read(entries, "me@example.com").value(), token);
  EXPECT_EQ(entries.get("me@example.com#2").value(), token.substr(2546));

  // Removing the main entry first, then parts from 1, leaves nothing, so read gives no value.
  ASSERT_TRUE(entries.remove("me@example.com").value());
  ASSERT_TRUE(split::delete_parts(entries, "me@example.com", 1).has_value());
  EXPECT_EQ(entries.get("me@example.com#1").value(), std::nullopt);
  EXPECT_EQ(split::read(entries, "me@example.com").value(), std::nullopt);
}

TEST_F(SecretService, KeepsTheInstallKey) {
  OsKeychain keychain;
  EXPECT_EQ(keychain.get().value(), std::nullopt);
  auto made = create(keychain);
  ASSERT_TRUE(made.has_value()) << made.error().describe();
  EXPECT_EQ(keychain.get().value(), *made);

  // The key sits under OsKeychain's own service and account as 64 lowercase hex digits.
  const std::string hex = OsEntries(OsKeychain::service()).get(OsKeychain::kAccount).value().value();
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);

  const InstallKey other(made->derive("restored"));
  ASSERT_TRUE(restore(keychain, other).has_value());
  EXPECT_EQ(keychain.get().value(), other);
}

}  // namespace
}  // namespace bramble::keys
