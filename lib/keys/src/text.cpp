/*
 * Decodes UTF-8 one code point at a time and builds white-space trimming on it. next_code_point is
 * the one decoder: is_white_space classifies what it returns, and trim_white_space walks the text
 * with it. Malformed bytes therefore pass through as single out-of-range values that never count
 * as white space.
 */
#include "text.hpp"

namespace bramble::keys::detail {

// pos must be below text.size() on entry. The lead byte's high bits give the length and its low
// bits the start of the value; each continuation byte shifts in 6 more bits. For example, C3 A9
// starts at 0x03, then (0x03 << 6) | 0x29 = 0xE9.
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  }
  const auto malformed = [&] {
    ++pos;
    return static_cast<char32_t>(0x110000 + lead);
  };
  // Stray continuation bytes and leads of 0xF8 and up leave length 0. A sequence cut off by the
  // end of the text is malformed too.
  if (length == 0 || pos + length > text.size()) return malformed();
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return malformed();
    value = (value << 6) | (byte(pos + i) & 0x3F);
  }
  // Rejects overlong forms, values above 0x10FFFF and UTF-16 surrogates, so each code point is
  // accepted in only one encoding.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return malformed();
  pos += length;
  return value;
}

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  // Trailing: walk forward remembering where the last non-space character ended.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    const bool space = is_white_space(next_code_point(text, pos));
    if (!space) end = pos;
  }
  // For text that is all white space, end stays at begin and the result is empty.
  return text.substr(begin, end - begin);
}

}  // namespace bramble::keys::detail
