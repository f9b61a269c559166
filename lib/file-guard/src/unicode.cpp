/*
 * Decodes and encodes UTF-8 and answers the Unicode property and case questions the checks ask.
 * next is the one decoder the other functions build on, and it never fails: any byte that does not
 * start a well-formed sequence becomes U+FFFD and it moves one byte on, so every scanning loop
 * advances. Property and lower-case lookups search generated tables, which must be sorted by their
 * first code point for the binary searches to work. The ASCII helpers only change the bytes A-Z
 * and a-z, which never occur inside a multi-byte sequence.
 */
#include "unicode.hpp"

#include <algorithm>

#include "unicode_tables.hpp"

namespace bramble::file_guard::unicode {

// Lead bytes C2-DF, E0-EF and F0-F4 give lengths 2, 3 and 4; C0, C1, F5-FF and lone continuation
// bytes leave length 0 and fail. For example, E2 82 AC builds 0x2, then 0x82, then 0x20AC. pos
// must be inside text.
char32_t next(std::string_view text, std::size_t& pos, bool* valid) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t length = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    c = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    c = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    c = b0 & 0x07;
    min = 0x10000;
  }
  // A sequence cut off by the end of text fails without reading past it.
  bool ok = length != 0 && pos + length <= text.size();
  for (std::size_t i = 1; ok && i < length; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ok = false;
    } else {
      c = (c << 6) | (b & 0x3F);
    }
  }
  // Rejects overlong forms such as E0 80 80, which decodes to 0, below the 0x800 minimum. Also
  // rejects values above 0x10FFFF and surrogates.
  if (ok && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
  if (!ok) {
    if (valid) *valid = false;
    ++pos;
    return kReplacement;
  }
  pos += length;
  return c;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  bool valid = true;
  while (pos < text.size()) {
    // Skip ASCII runs quickly.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    next(text, pos, &valid);
    if (!valid) return false;
  }
  return true;
}

// Writes c as 1 to 4 bytes according to its size; callers pass values up to 0x10FFFF.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

namespace {
// upper_bound finds the first range starting above c, so only the range before it can hold c; this
// requires ranges sorted by lo and not overlapping. With ranges 5-9 and 20-30, c=7 lands on 20-30
// and 5-9 holds it; c=12 fails because 12 > 9.
bool in_ranges(const unicode_tables::CodeRange* table, std::size_t size, char32_t c) {
  const auto* end = table + size;
  const auto* it = std::upper_bound(table, end, c, [](char32_t value, const unicode_tables::CodeRange& r) {
    return value < r.lo;
  });
  return it != table && c <= (it - 1)->hi;
}
}  // namespace

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return in_ranges(unicode_tables::alphabetic, unicode_tables::alphabetic_size, c);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return in_ranges(unicode_tables::numeric, unicode_tables::numeric_size, c);
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = next(text, pos);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      continue;
    }
    // Multi-character mappings are searched linearly first; zero entries in `to` pad out mappings
    // shorter than three characters.
    const auto* multi_end = unicode_tables::lower_multi + unicode_tables::lower_multi_size;
    const auto* multi = std::find_if(unicode_tables::lower_multi, multi_end,
                                     [c](const unicode_tables::LowerExpansion& e) { return e.from == c; });
    if (multi != multi_end) {
      for (char32_t m : multi->to) {
        if (m != 0) append_utf8(out, m);
      }
      continue;
    }
    const auto* single_end = unicode_tables::lower_single + unicode_tables::lower_single_size;
    // lower_single must be sorted by from; a character without a mapping is copied as it is.
    const auto* single = std::lower_bound(unicode_tables::lower_single, single_end, c,
                                          [](const unicode_tables::LowerMapping& m, char32_t v) { return m.from < v; });
    append_utf8(out, single != single_end && single->from == c ? single->to : c);
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_ascii_space(std::string_view text) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t pos = start;
    // Invalid bytes decode as U+FFFD, which is not white space, so trimming stops at them.
    if (!is_white_space(next(text, pos))) break;
    start = pos;
  }
  text.remove_prefix(start);
  // Scan forward remembering the end of the last non-space character.
  std::size_t end = 0, pos = 0;
  while (pos < text.size()) {
    const char32_t c = next(text, pos);
    // end is the byte just after the last non-space character, so trailing white space of any
    // encoded length is cut; for all-space text end stays 0.
    if (!is_white_space(c)) end = pos;
  }
  return text.substr(0, end);
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace bramble::file_guard::unicode
