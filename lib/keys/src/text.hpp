#pragma once
// Small text helpers shared by the keys sources.
#include <cstddef>
#include <string_view>

namespace bramble::keys::detail {

// The next code point of UTF-8 `text` at `pos`, advancing `pos`. A byte that does not start a
// well-formed sequence reads as itself plus 0x110000 (never a valid code point) and advances by
// one, so that malformed input is kept, never cut mid-character, and never matches a real one.
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept;

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// `text` without White_Space at both ends.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace bramble::keys::detail
