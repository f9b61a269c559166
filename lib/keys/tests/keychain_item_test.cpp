// The install key's keychain item, creating and restoring the key, over the in-memory keychain;
// and how the Secret Service entries fail when no Secret Service can be reached.
#include <bramble/keys/install_key.hpp>
#include <bramble/keys/keychain.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace bramble::keys {
namespace {

// Byte i written as two hex digits for i = 0 to 31, the same bytes counting_key builds.
constexpr std::string_view kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

InstallKey counting_key() {
  std::array<std::uint8_t, kKeySize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return InstallKey(bytes);
}

// toupper gets an unsigned char so bytes above 0x7F are not passed as negative values.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// entries is declared first so it exists when keychain is built from it. Sharing the pointer lets
// tests plant and inspect the "install-key" entry directly.
struct Item : ::testing::Test {
  std::shared_ptr<MemoryEntries> entries = std::make_shared<MemoryEntries>();
  OsKeychain keychain{entries};
};

TEST_F(Item, ReadsTheHexTextLeniently) {
  const std::string good(kHex);
  // Upper case, a trailing newline, surrounding ASCII white space and a leading no-break space all
  // read as the same key.
  for (const std::string& stored : {good, upper(good) + "\n", "  " + good + "\t\r\n", "\u00a0" + good}) {
    entries->put("install-key", stored);
    auto read = keychain.get();
    ASSERT_TRUE(read.has_value()) << stored << ": " << read.error().describe();
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ(**read, counting_key()) << stored;
  }
}

TEST_F(Item, RefusesTextThatIsNotSixtyFourHexDigits) {
  const std::string good(kHex);
  const struct {
    std::string stored;
    std::string cause;
  } cases[] = {
      {good.substr(0, 63), "odd number of digits"},
      {good + "0", "odd number of digits"},
      {good.substr(0, 62), "62 digits where 64 were expected"},
      {good.substr(0, 10) + "g" + good.substr(11), "invalid character 'g' at position 10"},
      {good.substr(0, 32) + " " + good.substr(33), "invalid character byte 0x20 at position 32"},
      {"", "0 digits where 64 were expected"},
  };
  // The 63- and 65-digit cases report odd length rather than a digit count, so oddness is checked
  // first. A space inside the digits is not trimmed and is reported as byte 0x20.
  for (const auto& c : cases) {
    entries->put("install-key", c.stored);
    auto read = keychain.get();
    ASSERT_FALSE(read.has_value()) << c.stored;
    EXPECT_EQ(read.error().code, codes::key_not_hex);
    EXPECT_EQ(read.error().message, "the keychain's Tidemark key is not a 64-digit hex key");
    EXPECT_EQ(read.error().cause, c.cause);
  }
}

TEST_F(Item, StoresLowerCaseHexUnderTheStoreService) {
  EXPECT_EQ(OsKeychain::service(), std::string(kAppIdentifier) + ".store");
  ASSERT_TRUE(keychain.set(counting_key()).has_value());
  // The key is stored as lowercase hex, under the single account "install-key".
  EXPECT_EQ(entries->contents(), (std::map<std::string, std::string, std::less<>>{{"install-key", std::string(kHex)}}));
  EXPECT_EQ(keychain.get().value(), counting_key());
}

TEST_F(Item, KeychainFailuresCarryTheirContext) {
  // An empty keychain reads as no key, not as an error.
  EXPECT_EQ(keychain.get().value(), std::nullopt);

  entries->fail(MemoryEntries::Op::get, "install-key");
  auto read = keychain.get();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code, codes::key_read_failed);
  EXPECT_EQ(read.error().message, "Tidemark couldn't read its key from the keychain");
  // The cause carries the description of the underlying entries error.
  EXPECT_EQ(read.error().cause, MemoryEntries::unavailable_error().describe());

  entries->fail(MemoryEntries::Op::set, "install-key");
  auto stored = keychain.set(counting_key());
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().code, codes::key_save_failed);
  EXPECT_EQ(stored.error().message, "Tidemark couldn't save its key in the keychain");
}

TEST_F(Item, CreateStoresAFreshKeyAndGivesWhatTheKeychainHolds) {
  auto made = create(keychain);
  ASSERT_TRUE(made.has_value()) << made.error().describe();
  EXPECT_EQ(keychain.get().value(), *made);
  EXPECT_NE(*made, InstallKey(SecretKey{}));

  // A second create refuses and leaves the key alone.
  auto again = create(keychain);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "this computer already has a Tidemark key");
  EXPECT_EQ(keychain.get().value(), *made);

  // Two installations never share a key.
  auto other_entries = std::make_shared<MemoryEntries>();
  OsKeychain other(other_entries);
  EXPECT_NE(create(other).value(), *made);
}

TEST_F(Item, CreateFailsWhenTheKeychainDoesNotKeepTheKey) {
  // With old values kept, create must notice that its key did not stick and fail.
  entries->keep_old_values(true);
  auto made = create(keychain);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().code, codes::new_key_not_kept);
  EXPECT_EQ(made.error().message, "the keychain didn't keep Tidemark's new key");

  entries->heal();
  entries->fail(MemoryEntries::Op::get, "install-key");
  EXPECT_EQ(create(keychain).error().code, codes::key_read_failed);
  EXPECT_TRUE(entries->contents().empty());  // nothing is written when the first read fails

  entries->heal();
  entries->fail(MemoryEntries::Op::set, "install-key");
  EXPECT_EQ(create(keychain).error().code, codes::key_save_failed);
}

TEST_F(Item, RestoreChecksTheKeychainKeptTheKey) {
  ASSERT_TRUE(create(keychain).has_value());
  // restore replaces a key that already exists.
  ASSERT_TRUE(restore(keychain, counting_key()).has_value());
  EXPECT_EQ(keychain.get().value(), counting_key());

  const InstallKey other(counting_key().derive("another"));
  entries->keep_old_values(true);
  auto kept_old = restore(keychain, other);
  ASSERT_FALSE(kept_old.has_value());
  EXPECT_EQ(kept_old.error().code, codes::restored_key_not_kept);
  EXPECT_EQ(kept_old.error().message, "the keychain didn't keep the restored Tidemark key");

  // Nothing read back is the same failure.
  entries->heal();
  // A keychain that reads back nothing after restore fails the same way as one that keeps an old
  // key.
  auto empty_entries = std::make_shared<MemoryEntries>();
  empty_entries->keep_old_values(true);
  OsKeychain empty(empty_entries);
  EXPECT_EQ(restore(empty, other).error().code, codes::restored_key_not_kept);
}

TEST(MemoryEntries, FailsTheCallItWasToldTo) {
  MemoryEntries entries;
  entries.put("a", "1");
  // Only the second call fails: the set. The get before it and the removes after it succeed, and
  // "a" still holds "1".
  entries.fail_call(2);
  EXPECT_TRUE(entries.get("a").has_value());
  EXPECT_EQ(entries.set("a", "2").error().code, codes::keychain_unavailable);
  EXPECT_TRUE(entries.remove("a").value());
  EXPECT_FALSE(entries.remove("a").value());
  // Every call is recorded, the failed one too: get, set, remove, remove.
  EXPECT_EQ(entries.calls().size(), 4u);
  EXPECT_EQ(entries.calls()[1], (MemoryEntries::Call{MemoryEntries::Op::set, "a"}));
}

// No Secret Service on the bus is a failure, never a missing item.
TEST(OsEntries, WithoutASecretServiceReportsTheKeychainUnavailable) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bramble-no-bus", 1);
  ::unsetenv("DISPLAY");
  // The bus address points at a socket path that does not exist, so no Secret Service can answer.
  OsEntries entries("app.tidemark.test.unreachable");
  auto read = entries.get("someone");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().code, codes::keychain_unavailable);
  EXPECT_FALSE(read.error().cause.empty());
  EXPECT_EQ(entries.set("someone", "x").error().code, codes::keychain_unavailable);
  EXPECT_EQ(entries.remove("someone").error().code, codes::keychain_unavailable);

  // Through OsKeychain, the same unavailability surfaces as key_read_failed.
  OsKeychain keychain;
  auto key = keychain.get();
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().code, codes::key_read_failed);
}

}  // namespace
}  // namespace bramble::keys
