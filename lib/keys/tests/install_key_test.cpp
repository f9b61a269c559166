// Derived keys and the sealed project-memory envelope.
#include <bramble/keys/install_key.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace bramble::keys {
namespace {

// Byte i is seed + 7·i modulo 256, so seed 3 gives 03 0a 11 …, and different seeds give different
// keys.
InstallKey key_filled_with(std::uint8_t seed) {
  std::array<std::uint8_t, kKeySize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return InstallKey(bytes);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Two lowercase hex digits per byte; digits has room for both plus the terminator.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char digits[3];
  for (auto b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}

// RFC 5869 written out with HMAC: PRK = HMAC(32 zero bytes, IKM); OKM = HMAC(PRK, info || 0x01).
std::array<std::uint8_t, 32> hkdf_by_hand(std::span<const std::uint8_t> ikm, std::string_view info) {
  std::array<std::uint8_t, 32> zeros{}, prk{}, okm{};
  unsigned length = 0;
  // The written length is ignored. Because SHA-256 output is 32 bytes, the single block T(1) is
  // all of the wanted output.
  HMAC(EVP_sha256(), zeros.data(), zeros.size(), ikm.data(), ikm.size(), prk.data(), &length);
  std::vector<std::uint8_t> message(info.begin(), info.end());
  message.push_back(0x01);
  HMAC(EVP_sha256(), prk.data(), prk.size(), message.data(), message.size(), okm.data(), &length);
  return okm;
}

TEST(DerivedKeys, AreHkdfSha256WithoutSaltOverTheirLabels) {
  const InstallKey key = key_filled_with(3);
  const auto database = key.database_key();
  const auto memory = key.memory_key();
  const auto expected_database = hkdf_by_hand(key.bytes(), kDatabaseKeyLabel);
  const auto expected_memory = hkdf_by_hand(key.bytes(), kMemoryKeyLabel);
  const auto expected_id = hkdf_by_hand(key.bytes(), kMemoryKeyIdLabel);

  EXPECT_EQ(hex(database.bytes()), hex(expected_database));
  // The memory key id is the first 16 bytes of its HKDF output, so 32 hex digits.
  EXPECT_EQ(memory.id_hex(), hex(std::span(expected_id).first(16)));
  EXPECT_EQ(hex(key.derive(kMemoryKeyLabel).bytes()), hex(expected_memory));
  EXPECT_EQ(database.pragma_value().view(), "x'" + hex(expected_database) + "'");
  EXPECT_TRUE(std::regex_match(std::string(database.pragma_value().view()), std::regex("x'[0-9a-f]{64}'")));
}

TEST(DerivedKeys, LabelsAreFixedAndGiveUnrelatedKeys) {
  // Every stored database and memory file depends on these values: they must never change.
  const InstallKey zero(SecretKey{});
  EXPECT_EQ(hex(zero.database_key().bytes()), "d2763ab784c430113839acea765c8d66ddabe79150add078a4187eb129b63bde");
  EXPECT_EQ(zero.memory_key().id_hex(), "c10c0c2b492d614275bf7eca312bcaae");

  const InstallKey key = key_filled_with(9);
  // Derivation is deterministic: the same key bytes give the same database key.
  EXPECT_EQ(hex(key.database_key().bytes()), hex(key_filled_with(9).database_key().bytes()));
  std::vector<std::string> derived = {hex(key.derive(kDatabaseKeyLabel).bytes()), hex(key.derive(kMemoryKeyLabel).bytes()),
                                      hex(key.derive(kMemoryKeyIdLabel).bytes()),
                                      hex(key_filled_with(10).derive(kDatabaseKeyLabel).bytes())};
  // After sorting, equal outputs would sit next to each other, so finding no adjacent pair proves
  // all four differ.
  std::ranges::sort(derived);
  EXPECT_EQ(std::ranges::adjacent_find(derived), derived.end());
}

TEST(SealedEnvelope, EmptyPlaintextHasTheDocumentedLayout) {
  const MemoryKey memory = key_filled_with(1).memory_key();
  const auto context = bytes_of("0123456789abcdef");
  auto sealed = memory.seal({}, context);
  ASSERT_TRUE(sealed.has_value());
  // 57 = 1 version byte + 16 key-id bytes + 24 nonce bytes + 16 tag bytes, with no ciphertext for
  // empty input.
  ASSERT_EQ(sealed->size(), 57u);
  EXPECT_EQ((*sealed)[0], 1);
  EXPECT_TRUE(std::equal(memory.id().begin(), memory.id().end(), sealed->begin() + 1));
  auto opened = memory.open(*sealed, context);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

TEST(SealedEnvelope, IsXChaCha20Poly1305OverHeaderAndCallerData) {
  // Readers other than this class must be able to open the files.
  const InstallKey key = key_filled_with(5);
  const auto plaintext = bytes_of("# Project memory\nremember the milk");
  const auto context = bytes_of("file-context-16b");
  auto sealed = key.memory_key().seal(plaintext, context);
  ASSERT_TRUE(sealed.has_value());
  ASSERT_EQ(sealed->size(), plaintext.size() + 57);

  // The additional data is the 17-byte header (version and key id) followed by the caller's
  // context, so changing either breaks authentication.
  std::vector<std::uint8_t> aad(sealed->begin(), sealed->begin() + 17);
  aad.insert(aad.end(), context.begin(), context.end());
  std::vector<std::uint8_t> out(plaintext.size());
  unsigned long long length = 0;
  ASSERT_EQ(sodium_init() >= 0, true);
  // The nonce is bytes 17 to 40, and ciphertext plus tag run from byte 41; the key is the raw
  // derived memory key.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &length, nullptr, sealed->data() + 41,
                                                       sealed->size() - 41, aad.data(), aad.size(),
                                                       sealed->data() + 17, key.derive(kMemoryKeyLabel).bytes().data()),
            0);
  EXPECT_EQ(out, plaintext);
}

TEST(SealedEnvelope, FreshNonceEverySeal) {
  const MemoryKey memory = key_filled_with(2).memory_key();
  const auto plaintext = bytes_of("same text");
  // Each seal draws a new nonce, so equal plaintexts still give different envelopes that both
  // open.
  auto first = memory.seal(plaintext, {});
  auto second = memory.seal(plaintext, {});
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(memory.open(*first, {}).value(), plaintext);
  EXPECT_EQ(memory.open(*second, {}).value(), plaintext);
}

TEST(SealedEnvelope, RefusesChangedOrForeignEnvelopes) {
  const MemoryKey memory = key_filled_with(4).memory_key();
  const auto context = bytes_of("context");
  const auto sealed = memory.seal(bytes_of("secret notes"), context).value();

  // Any flipped bit in the nonce, ciphertext or tag is refused as Broken.
  for (std::size_t i = 17; i < sealed.size(); ++i) {
    auto changed = sealed;
    changed[i] ^= 0x01;
    EXPECT_EQ(memory.open(changed, context).error(), OpenError::Broken) << "byte " << i;
  }
  auto version = sealed;
  version[0] = 2;
  EXPECT_EQ(memory.open(version, context).error(), OpenError::Broken);
  auto key_id = sealed;
  // Byte 5 lies inside the key id (bytes 1 to 16), so a changed id is reported as OtherKey rather
  // than Broken.
  key_id[5] ^= 0x80;
  EXPECT_EQ(memory.open(key_id, context).error(), OpenError::OtherKey);
  EXPECT_EQ(memory.open(sealed, bytes_of("contexT")).error(), OpenError::Broken);
  // 56 bytes is one short of the smallest envelope.
  EXPECT_EQ(memory.open(std::span(sealed).first(56), context).error(), OpenError::Broken);
  EXPECT_EQ(memory.open({}, context).error(), OpenError::Broken);
  EXPECT_EQ(key_filled_with(40).memory_key().open(sealed, context).error(), OpenError::OtherKey);
}

TEST(SecretKey, ComparesAndMovesByValue) {
  SecretKey a = key_filled_with(1).derive("x");
  SecretKey b = a;
  EXPECT_EQ(a, b);
  SecretKey moved = std::move(b);
  EXPECT_EQ(moved, a);
  // A moved-from key must compare equal to the default key.
  EXPECT_EQ(b, SecretKey{});  // NOLINT: a moved-from key is zeroed
  EXPECT_FALSE(a == SecretKey{});
}

}  // namespace
}  // namespace bramble::keys
