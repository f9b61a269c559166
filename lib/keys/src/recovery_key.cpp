#include <bramble/keys/recovery_key.hpp>

#include "text.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bramble::keys::recovery {

namespace {

constexpr std::string_view kPrefix = "TM";
constexpr char kVersion = '1';
constexpr std::size_t kGroups = 14;
constexpr std::size_t kGroupSize = 4;
constexpr std::size_t kCharacters = kGroups * kGroupSize;  // 56 characters of 5 bits: 280 bits
constexpr std::size_t kCheckSize = 3;
constexpr std::size_t kPayloadSize = kKeySize + kCheckSize;  // 35 bytes
static_assert(kCharacters * 5 == kPayloadSize * 8);
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

using Payload = std::array<std::uint8_t, kPayloadSize>;

// The check bytes: SHA-256 over the label and the key, first 3 bytes.
std::array<std::uint8_t, kCheckSize> check_of(std::span<const std::uint8_t, kKeySize> key) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool hashed = context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1 &&
                      EVP_DigestUpdate(context, kRecoveryKeyLabel.data(), kRecoveryKeyLabel.size()) == 1 &&
                      EVP_DigestUpdate(context, key.data(), key.size()) == 1 &&
                      EVP_DigestFinal_ex(context, digest.data(), &length) == 1;
  EVP_MD_CTX_free(context);
  if (!hashed) {
    std::fputs("SHA-256 is always available\n", stderr);
    std::abort();
  }
  std::array<std::uint8_t, kCheckSize> check{};
  std::copy_n(digest.begin(), kCheckSize, check.begin());
  sodium_memzero(digest.data(), digest.size());
  return check;
}

// The value of a typed character (already upper-cased), or -1.
int reading_value(char32_t c) {
  switch (c) {
    case 'O': return 0;
    case 'I':
    case 'L': return 1;
    case 'U': return -1;
    default: break;
  }
  const auto found = c < 0x80 ? kAlphabet.find(static_cast<char>(c)) : std::string_view::npos;
  return found == std::string_view::npos ? -1 : static_cast<int>(found);
}

struct Wiped {
  Payload& payload;
  std::u32string& filtered;
  ~Wiped() {
    sodium_memzero(payload.data(), payload.size());
    sodium_memzero(filtered.data(), filtered.capacity() * sizeof(char32_t));
  }
};

}  // namespace

std::string_view BadRecoveryKey::code() const noexcept {
  switch (kind) {
    case Kind::Format: return "format";
    case Kind::Typo: return "typo";
    case Kind::Newer: return "newer";
  }
  return "format";
}

std::string_view BadRecoveryKey::message() const noexcept {
  switch (kind) {
    case Kind::Format:
      return "That isn't a Tidemark recovery key. It starts with TM1 and has 14 groups of 4 characters after it.";
    case Kind::Typo:
      return "That recovery key has a typing mistake. Check each character against your saved copy.";
    case Kind::Newer:
      return "That recovery key was made by a newer version of Tidemark. Update Tidemark, then try again.";
  }
  return {};
}

SecretText encode(const InstallKey& key) {
  Payload payload{};
  std::copy(key.bytes().begin(), key.bytes().end(), payload.begin());
  const auto check = check_of(key.bytes());
  std::copy(check.begin(), check.end(), payload.begin() + kKeySize);

  std::string text;
  text.reserve(kPrefix.size() + 1 + kGroups * (1 + kGroupSize));
  text += kPrefix;
  text += kVersion;
  for (std::size_t j = 0; j < kCharacters; ++j) {
    if (j % kGroupSize == 0) text += '-';
    unsigned value = 0;
    for (std::size_t bit = 5 * j; bit < 5 * j + 5; ++bit) {
      value = (value << 1) | ((payload[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    text += kAlphabet[value];
  }
  sodium_memzero(payload.data(), payload.size());
  return SecretText(std::move(text));
}

std::expected<InstallKey, BadRecoveryKey> decode(std::string_view text) {
  using Kind = BadRecoveryKey::Kind;
  Payload payload{};
  std::u32string filtered;
  filtered.reserve(text.size());
  const Wiped wiped{payload, filtered};

  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = detail::next_code_point(text, pos);
    if (c == '-' || detail::is_white_space(c)) continue;
    if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
    filtered.push_back(c);
  }

  if (filtered.size() <= kPrefix.size() || filtered[0] != U'T' || filtered[1] != U'M')
    return std::unexpected(BadRecoveryKey{Kind::Format});
  const char32_t version = filtered[kPrefix.size()];
  if (version != static_cast<char32_t>(kVersion)) {
    return std::unexpected(BadRecoveryKey{version >= '0' && version <= '9' ? Kind::Newer : Kind::Format});
  }
  const std::size_t first = kPrefix.size() + 1;
  if (filtered.size() - first != kCharacters) return std::unexpected(BadRecoveryKey{Kind::Format});

  for (std::size_t j = 0; j < kCharacters; ++j) {
    const int value = reading_value(filtered[first + j]);
    if (value < 0) return std::unexpected(BadRecoveryKey{Kind::Format});
    for (std::size_t k = 0; k < 5; ++k) {
      const std::size_t bit = 5 * j + k;
      if ((value >> (4 - k)) & 1) payload[bit / 8] = static_cast<std::uint8_t>(payload[bit / 8] | (0x80u >> (bit % 8)));
    }
  }

  InstallKey key(std::span<const std::uint8_t, kKeySize>(payload.data(), kKeySize));
  const auto check = check_of(key.bytes());
  if (sodium_memcmp(check.data(), payload.data() + kKeySize, kCheckSize) != 0)
    return std::unexpected(BadRecoveryKey{Kind::Typo});
  return key;
}

}  // namespace bramble::keys::recovery
