/*
 * Stores a secret that may be too long for one keychain entry across several entries, and reads it
 * back. write keeps a short value as it is; otherwise split cuts it into chunks by UTF-16 length.
 * write then stores chunks 1 onward under the account name with "#n" appended, writes chunk 0 to
 * the main entry behind the marker and the chunk count, and last removes stale parts. read parses
 * that header and appends parts 1 to count−1 in order. All state lives in the Entries passed in,
 * so nothing is kept between calls.
 */
#include <bramble/keys/split_secret.hpp>

#include "text.hpp"

#include <bramble/core/diagnostics.hpp>

#include <charconv>

namespace bramble::keys::split {

namespace {

void warn(std::string_view message, const std::vector<Field>& fields) {
  core::diagnose(core::DiagnosticLevel::warning, "bramble_keys", message, fields);
}

// A plain value with this prefix would be taken for a split header, so write stores any such value
// in split form.
bool starts_with_marker(std::string_view text) { return text.starts_with(kMarker); }

// UTF-16 units a code point takes: 2 above 0xFFFF, else 1. This includes the values above 0x10FFFF
// that next_code_point gives malformed bytes, so each of those counts 1.
std::size_t units_of(char32_t c) { return c >= 0x10000 && c <= 0x10FFFF ? 2 : 1; }

// count includes chunk 0. chunk0 views into the text given to parse_header and is valid only while
// that text is.
struct Header {
  std::uint64_t count;
  std::string_view chunk0;
};

// A main entry that begins with the marker: its count and chunk 0, or nothing when malformed.
std::optional<Header> parse_header(std::string_view text) {
  // Both callers check starts_with_marker first, so dropping the marker here stays in range.
  const std::string_view rest = text.substr(kMarker.size());
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // Only the first colon ends the count, so chunk 0 may hold colons: the marker then "3:a:b" gives
  // count 3 and chunk "a:b".
  std::string_view digits = rest.substr(0, colon);
  // from_chars takes no plus sign, so one is dropped here; "+" alone leaves no digits and fails.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t count = 0;
  const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // Trailing non-digits, or a count beyond the uint64 range, make the header malformed.
  if (failure != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return Header{count, rest.substr(colon + 1)};
}

}  // namespace

// Account "alice" with n 2 gives "alice#2".
std::string part_account(std::string_view account, std::uint64_t n) {
  std::string name(account);
  name += '#';
  name += std::to_string(n);
  return name;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  // Each step consumes a whole code point, or a single byte when malformed, so the loop always
  // advances.
  for (std::size_t pos = 0; pos < text.size();) units += units_of(detail::next_code_point(text, pos));
  return units;
}

std::vector<std::string> split(std::string_view text) {
  // Chunk 0 exists from the start, so empty text still yields one empty chunk.
  std::vector<std::string> chunks(1);
  // Chunk 0 begins with kHeaderUnits already spent, leaving room for the marker, count and colon
  // in the main entry; later chunks get the full kEntryUnits.
  std::size_t budget = kHeaderUnits;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const std::size_t units = units_of(detail::next_code_point(text, pos));
    // Whole code points only: a surrogate pair that would overflow the budget moves whole to the
    // next chunk, so no chunk ends mid-character.
    if (budget + units > kEntryUnits) {
      chunks.emplace_back();
      budget = 0;
    }
    chunks.back().append(text.substr(start, pos - start));
    budget += units;
  }
  return chunks;
}

// Removes parts first, first+1, … and stops at the first index that was not there, so parts after
// a gap stay. A keychain error ends the walk and is returned.
std::expected<void, Error> delete_parts(Entries& entries, std::string_view account, std::uint64_t first) {
  for (std::uint64_t i = first;; ++i) {
    auto removed = entries.remove(part_account(account, i));
    if (!removed) return std::unexpected(removed.error());
    if (!*removed) return {};
  }
}

std::expected<void, Error> write(Entries& entries, std::string_view account, std::string_view text) {
  // Fits one entry and cannot be read as a header: store it plainly, then drop any parts a split
  // value left before.
  if (utf16_length(text) <= kEntryUnits && !starts_with_marker(text)) {
    if (auto stored = entries.set(account, text); !stored) return stored;
    return delete_parts(entries, account, 1);
  }

  // A short value that starts with the marker also lands here. It gives count 1, stored as marker,
  // "1:", value, with no parts.
  const std::vector<std::string> chunks = split(text);
  const std::uint64_t count = chunks.size();
  if (count >= 2) {
    // Overwriting the parts of an earlier split value while its main entry still counts them
    // would let a write that stops part way read back as old and new chunks joined. Take that
    // main entry away first: a failure below then reads as no value, never as a wrong one.
    auto current = entries.get(account);
    if (!current) return std::unexpected(current.error());
    if (current->has_value() && starts_with_marker(**current)) {
      const auto header = parse_header(**current);
      // A malformed header, or one counting fewer than two chunks, leaves the main entry in place.
      if (header && header->count >= 2) {
        if (auto removed = entries.remove(account); !removed) return std::unexpected(removed.error());
      }
    }
  }

  // Parts are written before the main entry, so a header never names parts that are not stored
  // yet.
  for (std::uint64_t i = 1; i < count; ++i) {
    if (auto stored = entries.set(part_account(account, i), chunks[i]); !stored) return stored;
  }
  std::string main_entry(kMarker);
  main_entry += std::to_string(count);
  main_entry += ':';
  main_entry += chunks[0];
  if (auto stored = entries.set(account, main_entry); !stored) return stored;
  // Starting at count clears the parts past the new last one, left by a longer earlier value.
  return delete_parts(entries, account, count);
}

std::expected<std::optional<std::string>, Error> read(Entries& entries, std::string_view account) {
  auto main_entry = entries.get(account);
  if (!main_entry) return std::unexpected(main_entry.error());
  // No entry, or a plain value, is returned unchanged.
  if (!main_entry->has_value() || !starts_with_marker(**main_entry)) return main_entry;

  const auto header = parse_header(**main_entry);
  // A marker without a valid header is reported as an error, not returned as a plain value.
  if (!header) {
    return std::unexpected(Error{std::string(codes::malformed_entry),
                                 "the keychain entry for " + std::string(account) + " is malformed", ""});
  }
  std::string value(header->chunk0);
  // A count of 0 or 1 reads no parts and returns chunk 0 alone.
  for (std::uint64_t i = 1; i < header->count; ++i) {
    auto part = entries.get(part_account(account, i));
    if (!part) return std::unexpected(part.error());
    // A missing part gives no value plus a warning, never a partial secret.
    if (!part->has_value()) {
      warn("a part of a split keychain secret is missing",
           {{"index", std::to_string(i)}, {"count", std::to_string(header->count)}});
      return std::optional<std::string>();
    }
    value += **part;
  }
  return std::optional<std::string>(std::move(value));
}

}  // namespace bramble::keys::split
