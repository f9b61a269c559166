/*
 * Trims Unicode white space from both ends of UTF-8 text, decoding code points forward from the
 * front and stepping back over continuation bytes from the back. Invalid UTF-8 at either end stops
 * the trim there, and is_blank is true when nothing is left.
 */
#include "text.hpp"
#include "bramble/core/utf8.hpp"

namespace bramble::account::text {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto d = core::utf8::decode(s, begin);
    if (!d.valid || !is_white_space(d.value)) break;
    begin += d.length;
  }
  // From the back: find the start of the last code point each time.
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const auto d = core::utf8::decode(s, start);
    // A decode that does not end exactly at end means a broken sequence, which is kept.
    if (!d.valid || start + d.length != end || !is_white_space(d.value)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

}  // namespace bramble::account::text
