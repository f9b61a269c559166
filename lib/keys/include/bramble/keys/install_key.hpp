#pragma once
// The install key (the installation's one root secret, kept in the keychain), the keys derived
// from it, the keychain item that holds it, and the sealed envelope of project memory.
//
// Typical use by the store:
//   bramble::keys::OsKeychain keychain;                 // the Secret Service item
//   auto found = keychain.get();                        // expected<optional<InstallKey>, Error>
//   ... when none: auto made = bramble::keys::create(keychain);   (under "install-key.lock")
//   bramble::keys::DatabaseKey db = key.database_key();
//   sqlite "PRAGMA key = " + db.pragma_value().view()   // x'<64 hex digits>'
#include <bramble/keys/error.hpp>
#include <bramble/keys/keychain.hpp>
#include <bramble/keys/secret_key.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bramble::keys {

// HKDF-SHA256 info labels. Fixed for good: every stored database and memory file depends on them.
inline constexpr std::string_view kDatabaseKeyLabel = "tidemark/events.db/v1";
inline constexpr std::string_view kMemoryKeyLabel = "tidemark/project-memory/v1";
inline constexpr std::string_view kMemoryKeyIdLabel = "tidemark/project-memory-key-id/v1";

// The raw SQLCipher key of the event database. Zeroed when dropped.
class DatabaseKey {
 public:
  explicit DatabaseKey(SecretKey key) noexcept : key_(std::move(key)) {}
  std::span<const std::uint8_t, kKeySize> bytes() const noexcept { return key_.bytes(); }
  // SQLCipher's raw-key text: x'<64 lower-case hex digits>' (no passphrase derivation).
  SecretText pragma_value() const;

 private:
  SecretKey key_;
};

// Why MemoryKey::open refused an envelope.
enum class OpenError {
  OtherKey,  // sealed under another install key (another computer, or a reset key)
  Broken,    // too short, unknown version, or changed/damaged bytes
};

// Seals and opens project-memory files. Envelope of n plaintext bytes, n + 57 bytes in all:
// version 1 (1 byte), key id (16), nonce (24), XChaCha20-Poly1305 ciphertext + tag (n + 16).
// The AEAD's associated data is the 17 header bytes followed by the caller's bytes, which are
// not stored and must be given again to open.
class MemoryKey {
 public:
  static constexpr std::size_t kIdSize = 16;
  static constexpr std::size_t kOverhead = 57;

  MemoryKey(SecretKey key, std::array<std::uint8_t, kIdSize> id) noexcept
      : key_(std::move(key)), id_(id) {}

  const std::array<std::uint8_t, kIdSize>& id() const noexcept { return id_; }
  // The id as 32 lower-case hex digits.
  std::string id_hex() const;

  std::expected<std::vector<std::uint8_t>, Error> seal(std::span<const std::uint8_t> plaintext,
                                                       std::span<const std::uint8_t> associated) const;
  std::expected<std::vector<std::uint8_t>, OpenError> open(std::span<const std::uint8_t> envelope,
                                                           std::span<const std::uint8_t> associated) const;

 private:
  SecretKey key_;
  std::array<std::uint8_t, kIdSize> id_;
};

// The installation's 32-byte root secret. Zeroed when dropped.
class InstallKey {
 public:
  explicit InstallKey(SecretKey key) noexcept : key_(std::move(key)) {}
  explicit InstallKey(std::span<const std::uint8_t, kKeySize> bytes) noexcept : key_(bytes) {}

  std::span<const std::uint8_t, kKeySize> bytes() const noexcept { return key_.bytes(); }

  // HKDF-SHA256 (no salt) over the key bytes with `label` as info, 32 bytes out.
  SecretKey derive(std::string_view label) const;
  DatabaseKey database_key() const;
  MemoryKey memory_key() const;

  friend bool operator==(const InstallKey& a, const InstallKey& b) noexcept = default;

 private:
  SecretKey key_;
};

// The store of the install key.
class Keychain {
 public:
  virtual ~Keychain() = default;
  // The key, std::nullopt when there is none, or an error.
  virtual std::expected<std::optional<InstallKey>, Error> get() = 0;
  // Stores the key, replacing any earlier one.
  virtual std::expected<void, Error> set(const InstallKey& key) = 0;
};

// The keychain item of the install key: service kAppIdentifier + ".store", account
// "install-key", text = the key as 64 lower-case hex digits. By default it lives in the Secret
// Service (OsEntries); tests give it a MemoryEntries.
//   get errors: "Tidemark couldn't read its key from the keychain" (code key_read_failed) over
//   the keychain's error; "the keychain's Tidemark key is not a 64-digit hex key" (key_not_hex)
//   over the decoding error. A value with surrounding white space or upper-case digits reads.
//   set errors: "Tidemark couldn't save its key in the keychain" (key_save_failed).
class OsKeychain final : public Keychain {
 public:
  static constexpr std::string_view kAccount = "install-key";
  static std::string service();  // kAppIdentifier + ".store"

  OsKeychain();
  explicit OsKeychain(std::shared_ptr<Entries> entries);

  std::expected<std::optional<InstallKey>, Error> get() override;
  std::expected<void, Error> set(const InstallKey& key) override;

 private:
  std::shared_ptr<Entries> entries_;
};

// Makes the installation's key: fails with "this computer already has a Tidemark key" when the
// keychain has one, stores 32 fresh random bytes, and gives the key read back from the keychain
// ("the keychain didn't keep Tidemark's new key" when none). Callers serialise it between
// processes with "install-key.lock".
std::expected<InstallKey, Error> create(Keychain& keychain);

// Writes `key` to the keychain and checks it was kept: "the keychain didn't keep the restored
// Tidemark key" when the read-back is missing or differs.
std::expected<void, Error> restore(Keychain& keychain, const InstallKey& key);

// Fills `out` from the operating system's secure random source; the error is "the system's
// random number generator failed" over the system error.
std::expected<void, Error> random_bytes(std::span<std::uint8_t> out);

}  // namespace bramble::keys
