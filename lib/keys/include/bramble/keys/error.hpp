#pragma once
// The error value of the keys component.
#include <string>
#include <string_view>

namespace bramble::keys {

// Stable codes of `Error::code`.
namespace codes {
// Keychain layer (Entries, OsEntries, MemoryEntries).
inline constexpr std::string_view keychain_unavailable = "keychain_unavailable";  // unreachable, locked or refused
inline constexpr std::string_view keychain_bad_value = "keychain_bad_value";      // an item that is not UTF-8 text
// Install key.
inline constexpr std::string_view key_read_failed = "key_read_failed";
inline constexpr std::string_view key_not_hex = "key_not_hex";
inline constexpr std::string_view key_save_failed = "key_save_failed";
inline constexpr std::string_view key_exists = "key_exists";
inline constexpr std::string_view new_key_not_kept = "new_key_not_kept";
inline constexpr std::string_view restored_key_not_kept = "restored_key_not_kept";
inline constexpr std::string_view random_failed = "random_failed";
inline constexpr std::string_view encrypt_failed = "encrypt_failed";
// Split secrets.
inline constexpr std::string_view malformed_entry = "malformed_entry";
}  // namespace codes

// `message` is the sentence shown for this error; `cause` is the text of what failed beneath it
// (the keychain's own error, a system error, a decoding error), empty when there is none.
struct Error {
  std::string code;
  std::string message;
  std::string cause;

  // "message: cause", or the message alone.
  std::string describe() const;

  // This error as the cause of a new error with the given code and sentence.
  Error wrapped(std::string_view outer_code, std::string_view outer_message) const;

  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace bramble::keys
