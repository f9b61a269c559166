#pragma once
// JSON text read strictly: a key given twice in one object is refused.
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace bramble::store {

// The value, or the reason it does not read ("duplicate field `kind`", a syntax error).
std::expected<nlohmann::json, std::string> parse_strict(std::string_view text);

}  // namespace bramble::store
