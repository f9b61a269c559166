#pragma once
// The one JSON string writer. Every hand-written JSON writer of the program escapes strings
// through it, so that stored and exchanged texts agree byte for byte.
#include <string>
#include <string_view>

namespace bramble::core {

// Appends `text` as a JSON string literal (with its quotes) to `out`, escaped minimally: the
// quote and the backslash take a backslash; \b \t \n \f \r are used for those control
// characters and \u00xx (lower-case hex) for the other ones below U+0020; everything else,
// slash and non-ASCII included, is written as its own bytes.
void append_json_string(std::string& out, std::string_view text);

// The same, returned as a new string.
std::string json_string(std::string_view text);

}  // namespace bramble::core
