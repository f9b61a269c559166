#pragma once
// Small text helpers of the account: Unicode white space at the ends of UTF-8 text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bramble::account::text {

// Unicode White_Space.
bool is_white_space(char32_t c);
// `text` without Unicode white space at either end.
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);

}  // namespace bramble::account::text
