#pragma once
// Small UTF-8 helpers shared by the hooks and the web tools.
#include <cstddef>
#include <string_view>
#include <utility>

namespace bramble::hooks {

// The character at `at`: its code point and byte length (a malformed byte reads as U+FFFD of
// length 1).
std::pair<char32_t, std::size_t> decode_char(std::string_view text, std::size_t at);
// Unicode White_Space.
bool is_unicode_space(char32_t cp);
// The text without surrounding Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace bramble::hooks
