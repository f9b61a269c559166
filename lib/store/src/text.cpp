/*
 * Checks, walks, re-encodes and repairs UTF-8 text for the store. Validation is passed to the core
 * decoder. next_scalar walks text one scalar at a time, and append_utf8 turns a scalar back into
 * bytes. lossy_utf8 joins the two to rebuild text that fails the check. is_white_space tests a
 * fixed list of Unicode white-space code points.
 */
#include "text.hpp"

#include "bramble/core/utf8.hpp"

namespace bramble::store {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

bool is_utf8(std::string_view text) { return core::utf8::is_valid(text); }

char32_t next_scalar(std::string_view text, std::size_t& pos) {
  const auto scalar = core::utf8::decode(text, pos);
  // The position moves by the length the decoder reports, even for an invalid sequence. The loop
  // in lossy_utf8 moves forward only through this addition.
  pos += scalar.length;
  return scalar.valid ? scalar.value : kReplacement;
}

void append_utf8(std::string& out, char32_t c) {
  // The byte count depends on the scalar's size. For example, U+00E9 is below 0x800, so it takes
  // the two-byte branch: 0xC0|(0xE9>>6) gives 0xC3, and 0x80|(0xE9&0x3F) gives 0xA9.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string lossy_utf8(std::string_view text) {
  // Text that is already valid is copied unchanged, with no decode and re-encode round trip.
  if (is_utf8(text)) return std::string(text);
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) append_utf8(out, next_scalar(text, pos));
  return out;
}

}  // namespace bramble::store
