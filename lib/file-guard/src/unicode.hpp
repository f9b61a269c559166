// UTF-8 decoding and the Unicode properties the checks use, without ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bramble::file_guard::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the character at `pos` and advances `pos`. A byte that does not start a valid
// UTF-8 sequence gives U+FFFD and advances by one byte; `valid` is cleared then.
char32_t next(std::string_view text, std::size_t& pos, bool* valid = nullptr);

// True when the whole text is valid UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text);

void append_utf8(std::string& out, char32_t c);

bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);
// General categories Nd, Nl and No.
bool is_numeric(char32_t c);
inline bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

// Full lower-case mapping of a UTF-8 text (unconditional mappings; invalid bytes kept as U+FFFD).
std::string to_lower(std::string_view text);

// ASCII letters A-Z folded to lower case, nothing else.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
std::string_view trim_ascii_space(std::string_view text);
// Trims Unicode white space at both ends.
std::string_view trim_white_space(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a whole character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace bramble::file_guard::unicode
