/*
 * UTF-8 helpers for the hooks: decoding one character, testing for Unicode white space, and
 * trimming that space from both ends of a string view.
 */
#include "bramble/hooks/text.hpp"

namespace bramble::hooks {

// `at` must be inside `text`. Malformed input decodes as U+FFFD with length 1, so a scan always
// advances. For bytes c3 a9: (0xc3 & 0x1f) = 0x03, (0xa9 & 0x3f) = 0x29, and (0x03 << 6) | 0x29 =
// 0xe9, length 2.
std::pair<char32_t, std::size_t> decode_char(std::string_view text, std::size_t at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) return {byte, 1};
  const std::size_t length = byte >= 0xc2 && byte <= 0xdf ? 2 : byte >= 0xe0 && byte <= 0xef ? 3 : byte >= 0xf0 && byte <= 0xf4 ? 4 : 0;
  if (length == 0 || at + length > text.size()) return {0xfffd, 1};
  char32_t cp = byte & (length == 2 ? 0x1f : length == 3 ? 0x0f : 0x07);
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xc0) != 0x80) return {0xfffd, 1};
    cp = (cp << 6) | (next & 0x3f);
  }
  return {cp, length};
}

// The code points of the Unicode White_Space property.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    auto [cp, length] = decode_char(text, 0);
    if (!is_unicode_space(cp)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Steps back over at most three continuation bytes to reach the lead byte of the last
    // character.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    auto [cp, length] = decode_char(text, start);
    // Stops unless the decoded character ends exactly at the end, so a malformed tail is never
    // cut.
    if (!is_unicode_space(cp) || start + length != text.size()) break;
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace bramble::hooks
