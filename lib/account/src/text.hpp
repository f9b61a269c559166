#pragma once
// Small text helpers of the account: Unicode white space at the ends of UTF-8 text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bramble::account::text {

// The code point starting at `at` and its length in bytes; a byte that does not start a valid
// UTF-8 sequence reads as itself with length 1 and `valid` false.
struct Decoded {
  char32_t code_point = 0;
  std::size_t length = 1;
  bool valid = true;
};
Decoded decode_at(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);
// Unicode White_Space.
bool is_white_space(char32_t c);
// `text` without Unicode white space at either end.
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);

}  // namespace bramble::account::text
