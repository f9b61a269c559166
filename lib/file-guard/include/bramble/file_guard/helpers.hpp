// Text helpers used across the program on names and texts that came from outside.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bramble::file_guard {

// Collapses white space to single spaces, drops invisible and control characters, trims both
// ends and keeps at most `max` characters (characters, not bytes). Bytes that are not UTF-8
// count as U+FFFD.
std::string clean_text(std::string_view text, std::size_t max);

// Format and direction controls that change how text looks without showing (soft hyphen,
// zero-width and bidi controls, the byte-order mark).
bool is_invisible(char32_t c);

// "an " before a text starting with a capital vowel, else "a ".
std::string with_article(std::string_view text);

// The stem of a file name, safe to use in a saved file's name; never empty.
std::string safe_stem(std::string_view file_name);

}  // namespace bramble::file_guard
