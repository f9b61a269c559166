#pragma once
// The recovery key: the install key written out for the user to save and type back.
// Form: "TM1" then 14 groups of "-" and 4 characters of Crockford's base32
// ("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), 73 characters; the 56 characters carry the 32 key bytes
// and a 3-byte check (SHA-256 of kRecoveryKeyLabel followed by the key, first 3 bytes).
#include <bramble/keys/install_key.hpp>
#include <bramble/keys/secret_key.hpp>

#include <expected>
#include <string_view>

namespace bramble::keys::recovery {

// Fixed for good: every recovery text ever shown depends on it.
inline constexpr std::string_view kRecoveryKeyLabel = "tidemark/recovery-key/v1";

// Why a typed text is not a usable recovery key.
struct BadRecoveryKey {
  enum class Kind {
    Format,  // wrong prefix, length or character
    Typo,    // the check does not match
    Newer,   // a version digit other than 1
  };
  Kind kind;

  std::string_view code() const noexcept;     // "format", "typo", "newer"
  std::string_view message() const noexcept;  // the sentence shown to the user
  friend bool operator==(const BadRecoveryKey&, const BadRecoveryKey&) = default;
};

// The recovery text of `key` (73 characters). Cannot fail.
SecretText encode(const InstallKey& key);

// Reads a typed text: white space and hyphens anywhere are ignored, lower case is accepted, and
// O reads as 0, I and L as 1.
std::expected<InstallKey, BadRecoveryKey> decode(std::string_view text);

}  // namespace bramble::keys::recovery
