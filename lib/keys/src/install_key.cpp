#include <bramble/keys/install_key.hpp>

#include "text.hpp"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace bramble::keys {

namespace {

constexpr std::uint8_t kEnvelopeVersion = 1;
constexpr std::size_t kHeaderSize = 1 + MemoryKey::kIdSize;                                     // 17
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;                // 24
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;                     // 16
static_assert(kHeaderSize + kNonceSize + kTagSize == MemoryKey::kOverhead);

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("libsodium could not be initialised\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

Error error(std::string_view code, std::string_view message, std::string cause = {}) {
  return Error{std::string(code), std::string(message), std::move(cause)};
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 64 hex digits (either case) into 32 bytes; the error text names what is wrong.
std::expected<SecretKey, std::string> decode_hex_key(std::string_view digits) {
  if (digits.size() % 2 != 0) return std::unexpected(std::string("odd number of digits"));
  if (digits.size() != 2 * kKeySize)
    return std::unexpected(std::to_string(digits.size()) + " digits where 64 were expected");
  SecretKey key;
  auto out = key.mutable_bytes();
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const int value = hex_value(digits[i]);
    if (value < 0) {
      const auto byte = static_cast<unsigned char>(digits[i]);
      char shown[16];
      if (byte >= 0x21 && byte <= 0x7E) {
        std::snprintf(shown, sizeof shown, "'%c'", byte);
      } else {
        std::snprintf(shown, sizeof shown, "byte 0x%02x", byte);
      }
      return std::unexpected("invalid character " + std::string(shown) + " at position " + std::to_string(i));
    }
    if (i % 2 == 0) {
      out[i / 2] = static_cast<std::uint8_t>(value << 4);
    } else {
      out[i / 2] = static_cast<std::uint8_t>(out[i / 2] | value);
    }
  }
  return key;
}

}  // namespace

std::expected<void, Error> random_bytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error(codes::random_failed, "the system's random number generator failed",
                                   std::system_category().message(errno)));
    }
    filled += static_cast<std::size_t>(got);
  }
  return {};
}

// ---- derived keys ----

SecretKey InstallKey::derive(std::string_view label) const {
  SecretKey out;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  EVP_KDF_CTX* context = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  // No salt: HKDF then uses a block of zeros as the HMAC key of the extract step.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(SN_sha256), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key_.bytes().data()),
                                        kKeySize),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(label.data()), label.size()),
      OSSL_PARAM_construct_end(),
  };
  const bool derived =
      context != nullptr && EVP_KDF_derive(context, out.mutable_bytes().data(), kKeySize, params) == 1;
  EVP_KDF_CTX_free(context);  // clears the intermediate pseudo-random key
  if (!derived) {
    std::fputs("32 bytes is a valid HKDF-SHA256 output length\n", stderr);
    std::abort();
  }
  return out;
}

DatabaseKey InstallKey::database_key() const { return DatabaseKey(derive(kDatabaseKeyLabel)); }

MemoryKey InstallKey::memory_key() const {
  std::array<std::uint8_t, MemoryKey::kIdSize> id{};
  {
    SecretKey id_bytes = derive(kMemoryKeyIdLabel);  // the other 16 bytes are zeroed with it
    std::memcpy(id.data(), id_bytes.bytes().data(), id.size());
  }
  return MemoryKey(derive(kMemoryKeyLabel), id);
}

SecretText DatabaseKey::pragma_value() const {
  std::string text;
  text.reserve(3 + 2 * kKeySize);
  text += "x'";
  append_hex(text, key_.bytes());
  text += "'";
  return SecretText(std::move(text));
}

// ---- sealed envelope ----

std::string MemoryKey::id_hex() const {
  std::string text;
  append_hex(text, id_);
  return text;
}

std::expected<std::vector<std::uint8_t>, Error> MemoryKey::seal(std::span<const std::uint8_t> plaintext,
                                                                std::span<const std::uint8_t> associated) const {
  ensure_sodium();
  std::vector<std::uint8_t> envelope(plaintext.size() + kOverhead);
  envelope[0] = kEnvelopeVersion;
  std::memcpy(envelope.data() + 1, id_.data(), id_.size());
  auto nonce = std::span(envelope).subspan(kHeaderSize, kNonceSize);
  if (auto filled = random_bytes(nonce); !filled) return std::unexpected(filled.error());

  std::vector<std::uint8_t> aad(envelope.begin(), envelope.begin() + kHeaderSize);
  aad.insert(aad.end(), associated.begin(), associated.end());
  unsigned long long written = 0;
  const int sealed = crypto_aead_xchacha20poly1305_ietf_encrypt(
      envelope.data() + kHeaderSize + kNonceSize, &written, plaintext.data(), plaintext.size(), aad.data(),
      aad.size(), nullptr, nonce.data(), key_.bytes().data());
  if (sealed != 0 || written != plaintext.size() + kTagSize)
    return std::unexpected(error(codes::encrypt_failed, "project memory couldn't be encrypted"));
  return envelope;
}

std::expected<std::vector<std::uint8_t>, OpenError> MemoryKey::open(std::span<const std::uint8_t> envelope,
                                                                    std::span<const std::uint8_t> associated) const {
  ensure_sodium();
  if (envelope.size() < kOverhead || envelope[0] != kEnvelopeVersion) return std::unexpected(OpenError::Broken);
  if (std::memcmp(envelope.data() + 1, id_.data(), id_.size()) != 0) return std::unexpected(OpenError::OtherKey);

  std::vector<std::uint8_t> aad(envelope.begin(), envelope.begin() + kHeaderSize);
  aad.insert(aad.end(), associated.begin(), associated.end());
  const auto sealed = envelope.subspan(kHeaderSize + kNonceSize);
  std::vector<std::uint8_t> plaintext(sealed.size() - kTagSize);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &written, nullptr, sealed.data(), sealed.size(),
                                                 aad.data(), aad.size(), envelope.data() + kHeaderSize,
                                                 key_.bytes().data()) != 0)
    return std::unexpected(OpenError::Broken);
  plaintext.resize(written);
  return plaintext;
}

// ---- the keychain item ----

std::string OsKeychain::service() { return service_name(".store"); }

OsKeychain::OsKeychain() : entries_(std::make_shared<OsEntries>(service())) {}

OsKeychain::OsKeychain(std::shared_ptr<Entries> entries) : entries_(std::move(entries)) {}

std::expected<std::optional<InstallKey>, Error> OsKeychain::get() {
  auto read = entries_->get(kAccount);
  if (!read) return std::unexpected(read.error().wrapped(codes::key_read_failed,
                                                         "Tidemark couldn't read its key from the keychain"));
  if (!read->has_value()) return std::optional<InstallKey>();
  std::string& text = **read;
  auto key = decode_hex_key(detail::trim_white_space(text));
  wipe(text);
  if (!key) {
    return std::unexpected(error(codes::key_not_hex, "the keychain's Tidemark key is not a 64-digit hex key",
                                 std::move(key.error())));
  }
  return std::optional<InstallKey>(std::in_place, std::move(*key));
}

std::expected<void, Error> OsKeychain::set(const InstallKey& key) {
  std::string hex;
  hex.reserve(2 * kKeySize);
  append_hex(hex, key.bytes());
  auto stored = entries_->set(kAccount, hex);
  wipe(hex);
  if (!stored) return std::unexpected(stored.error().wrapped(codes::key_save_failed,
                                                             "Tidemark couldn't save its key in the keychain"));
  return {};
}

// ---- creating and restoring ----

std::expected<InstallKey, Error> create(Keychain& keychain) {
  auto existing = keychain.get();
  if (!existing) return std::unexpected(existing.error());
  if (existing->has_value()) return std::unexpected(error(codes::key_exists, "this computer already has a Tidemark key"));

  std::expected<void, Error> stored;
  {
    SecretKey fresh;  // zeroed when this block ends, whether `set` worked or not
    if (auto filled = random_bytes(fresh.mutable_bytes()); !filled) return std::unexpected(filled.error());
    stored = keychain.set(InstallKey(fresh));
  }
  if (!stored) return std::unexpected(stored.error());

  // The key the program uses is always the one the keychain holds.
  auto kept = keychain.get();
  if (!kept) return std::unexpected(kept.error());
  if (!kept->has_value()) return std::unexpected(error(codes::new_key_not_kept, "the keychain didn't keep Tidemark's new key"));
  return std::move(**kept);
}

std::expected<void, Error> restore(Keychain& keychain, const InstallKey& key) {
  if (auto stored = keychain.set(key); !stored) return std::unexpected(stored.error());
  auto kept = keychain.get();
  if (!kept) return std::unexpected(kept.error());
  if (!kept->has_value() || !(**kept == key))
    return std::unexpected(error(codes::restored_key_not_kept, "the keychain didn't keep the restored Tidemark key"));
  return {};
}

}  // namespace bramble::keys
