#pragma once
// Text helpers of the store: UTF-8 checks and walking, and Unicode white space.
#include <cstddef>
#include <string>
#include <string_view>

namespace bramble::store {

bool is_utf8(std::string_view text);

// Decodes the scalar value at `pos` (advancing it); invalid bytes decode as U+FFFD, one byte each.
char32_t next_scalar(std::string_view text, std::size_t& pos);
void append_utf8(std::string& out, char32_t scalar);
bool is_white_space(char32_t scalar);
// `text` with bytes that are not UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace bramble::store
