#pragma once
// UTF-8 reading shared by the components: one scalar at a time, and character counts. Header
// only and free of dependencies.
#include <cstddef>
#include <string_view>

namespace bramble::core::utf8 {

// The scalar value starting at byte `at` and its length in bytes. A byte that does not start a
// well-formed sequence (a stray continuation, a truncated or overlong sequence, a surrogate or
// a value past U+10FFFF) reads as itself with length 1 and `valid` false.
struct Scalar {
  char32_t value = 0;
  std::size_t length = 1;
  bool valid = true;
};

constexpr Scalar decode(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return {lead, 1, false};
  }
  if (at + length > text.size()) return {lead, 1, false};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return {lead, 1, false};
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {lead, 1, false};
  return {value, length, true};
}

constexpr bool is_valid(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto scalar = decode(text, at);
    if (!scalar.valid) return false;
    at += scalar.length;
  }
  return true;
}

// The characters in `text`, counted by the bytes that can start one (every byte but a
// continuation byte): exact for well-formed text, and never stuck on ill-formed text.
constexpr std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace bramble::core::utf8
