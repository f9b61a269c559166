#pragma once
// UTF-8 and Unicode property helpers shared by the checks. Character counts and positions are in
// code points; a byte that does not start a valid UTF-8 sequence counts as one U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>

namespace bramble::ui_components::text {

std::u32string decode(std::string_view utf8);
std::string encode(std::u32string_view chars);
void append(std::string& out, char32_t c);
std::size_t count_chars(std::string_view utf8);

bool is_white_space(char32_t c);   // Unicode White_Space
bool is_alphanumeric(char32_t c);  // Unicode Alphabetic, or a number (Nd, Nl, No)
bool is_format(char32_t c);        // general category Cf
bool is_control(char32_t c);       // below U+0020 or U+007F to U+009F

// True when nothing is left after trimming White_Space at both ends.
bool is_blank(std::string_view utf8);
// The text with White_Space trimmed at both ends.
std::string_view trim(std::string_view utf8);
// "U+200B": upper-case hexadecimal, at least four digits.
std::string code_point_label(char32_t c);

}  // namespace bramble::ui_components::text

#include <concepts>
#include <vector>

namespace bramble::ui_components::text {

namespace detail {
inline std::string to_piece(std::string_view s) { return std::string(s); }
inline std::string to_piece(const std::string& s) { return s; }
inline std::string to_piece(const char* s) { return s; }
template <std::integral T>
std::string to_piece(T value) {
  return std::to_string(value);
}
std::string substitute(std::string_view pattern, const std::vector<std::string>& pieces);
}  // namespace detail

// Puts the arguments in place of the "{}" of `pattern` in order; "{{" and "}}" stand for braces.
template <typename... Args>
std::string format(std::string_view pattern, const Args&... args) {
  return detail::substitute(pattern, {detail::to_piece(args)...});
}

}  // namespace bramble::ui_components::text
