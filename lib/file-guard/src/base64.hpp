// Standard base64 (RFC 4648, "+" and "/", padding required).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace bramble::file_guard {

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace bramble::file_guard
