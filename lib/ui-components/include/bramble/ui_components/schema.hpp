#pragma once
// The JSON Schema of the ask_user tool's arguments, given to the model in the tool's ToolSpec.
#include <nlohmann/json.hpp>

namespace bramble::ui_components::schema {

// The same document on every call; its objects keep members in ascending byte order.
nlohmann::json ask_user();

}  // namespace bramble::ui_components::schema
