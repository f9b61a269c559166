/*
 * Implements the UTF-8 and character helpers on ICU. next decodes one code point with U8_NEXT and
 * turns any ill-formed sequence into U+FFFD; decode, count_chars and trim all walk text through
 * it. detail::substitute does the brace replacement behind text::format.
 */
#include "text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>

namespace bramble::ui_components::text {
namespace {

// Decodes the code point at byte offset `i`, moving `i` past it.
char32_t next(std::string_view s, std::size_t& i) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  auto length = static_cast<int32_t>(s.size());
  auto offset = static_cast<int32_t>(i);
  UChar32 c = 0;
  // U8_NEXT moves offset forward even over an ill-formed sequence, giving c a negative value, so
  // callers of next always advance.
  U8_NEXT(bytes, offset, length, c);
  i = static_cast<std::size_t>(offset);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

}  // namespace

std::u32string decode(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) out.push_back(next(utf8, i));
  return out;
}

void append(std::string& out, char32_t c) {
  // 0xE9 is below 0x800, so it becomes the two bytes 0xC3 (0xC0 | 0xE9 >> 6) and 0xA9 (0x80 |
  // 0x29).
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

std::string encode(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append(out, c);
  return out;
}

// "é" is two bytes but one character; a stray continuation byte counts as one too.
std::size_t count_chars(std::string_view utf8) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < utf8.size(); ++count) next(utf8, i);
  return count;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_alphanumeric(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_format(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR; }

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// From the front, skips White_Space one code point at a time. From the back, steps to the lead
// byte of the last sequence, decodes it, and trims only if it is White_Space ending exactly at
// end, so an ill-formed tail stops trimming. "  ab\n" gives "ab".
std::string_view trim(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    std::size_t after = begin;
    if (!is_white_space(next(utf8, after))) break;
    begin = after;
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    char32_t c = next(utf8, probe);
    if (probe != end || !is_white_space(c)) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

bool is_blank(std::string_view utf8) { return trim(utf8).empty(); }

std::string code_point_label(char32_t c) {
  char buffer[16];
  // Zero-padded to four hex digits, more when needed: 0x41 gives U+0041 and 0x1D400 gives U+1D400.
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(c));
  return buffer;
}

}  // namespace bramble::ui_components::text

namespace bramble::ui_components::text::detail {

// Doubled braces become one, each {} takes the next piece, a {} with no piece left becomes
// nothing, surplus pieces are dropped and a lone brace is copied: "{{{}}}" with "x" gives "{x}".
std::string substitute(std::string_view pattern, const std::vector<std::string>& pieces) {
  std::string out;
  out.reserve(pattern.size() + 32);
  std::size_t next_piece = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if ((c == '{' || c == '}') && i + 1 < pattern.size() && pattern[i + 1] == c) {
      out.push_back(c);
      ++i;
    } else if (c == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
      if (next_piece < pieces.size()) out += pieces[next_piece++];
      ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace bramble::ui_components::text::detail
