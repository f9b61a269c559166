#pragma once
// Keychain secrets too long for one entry. A value over 1280 UTF-16 code units, or one that
// begins with "tm-parts:", is stored split: the main entry A holds "tm-parts:" N ":" chunk 0 and
// the part entries "A#1" ... "A#(N-1)" hold the other chunks. Every other value is stored as it
// is. Callers:
//   get    = split::read(entries, account)
//   set    = split::write(entries, account, value)
//   delete = entries.remove(account), then (when that succeeded) split::delete_parts(entries, account, 1)
#include <bramble/keys/error.hpp>
#include <bramble/keys/keychain.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bramble::keys::split {

inline constexpr std::string_view kMarker = "tm-parts:";
inline constexpr std::size_t kEntryUnits = 1280;   // most UTF-16 units one entry holds
inline constexpr std::size_t kHeaderUnits = 14;    // reserved in the main entry for its header

// account + "#" + n.
std::string part_account(std::string_view account, std::uint64_t n);

// Length of UTF-8 `text` in UTF-16 code units.
std::size_t utf16_length(std::string_view text);

// The chunks of `text` (at least one): at most 1266 units in the first, 1280 in the others; a
// character is never cut.
std::vector<std::string> split(std::string_view text);

// Stores `text` under `account`. A write that fails part way never leaves a value that reads
// as a mix of the old and the new secret: it reads as the old value or as missing.
std::expected<void, Error> write(Entries& entries, std::string_view account, std::string_view text);

// The whole value, std::nullopt when none is stored or a part is missing (logged as the
// warning "a part of a split keychain secret is missing" with the fields index and count), or an
// error: the keychain's, or "the keychain entry for {account} is malformed" (malformed_entry).
std::expected<std::optional<std::string>, Error> read(Entries& entries, std::string_view account);

// Deletes the parts first, first+1, ... of `account` up to the first that does not exist.
std::expected<void, Error> delete_parts(Entries& entries, std::string_view account, std::uint64_t first);

// Warnings (a message and named fields) go to the program's diagnostic events.
using Field = std::pair<std::string, std::string>;

}  // namespace bramble::keys::split
