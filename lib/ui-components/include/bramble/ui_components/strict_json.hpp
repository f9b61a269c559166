#pragma once
// Parses JSON text into a free JSON value, refusing what the free parser would pass over: a
// member given twice in one object (the refusal names its path, "components[0].label") and
// nesting deeper than a limit.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "bramble/ui_components/error.hpp"

namespace bramble::ui_components {

inline constexpr std::size_t kMaxJsonDepth = 128;

// Errors: "invalid_json" (not JSON text), "duplicate_member" (path of the repeated member),
// "too_deep" (path of the container past the limit).
Result<nlohmann::json> parse_strict(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace bramble::ui_components
