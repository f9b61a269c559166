#pragma once
// Tool-call arguments are checked against the tool's published input schema before the call
// runs, so that the model gets one plain sentence naming what to fix instead of a failed action.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace bramble::core {

// The first problem of `value` against `schema`, as a sentence that starts with `path`; none
// when it fits. Reads the keywords anyOf, type, enum, minimum, maximum, minLength, maxLength,
// minItems, maxItems, items, properties, required and additionalProperties; skips the rest.
std::optional<std::string> check_schema(const nlohmann::json& schema, const nlohmann::json& value,
                                        std::string_view path);

// "Invalid arguments: {problem}. Nothing was done; call the tool again with arguments that fit
// its schema." for arguments that don't fit `input_schema`; none when they do.
std::optional<std::string> check_arguments(const nlohmann::json& input_schema, const nlohmann::json& arguments);

class Tool;
// check_arguments against the tool's published spec.
std::optional<std::string> check_tool_call(const Tool& tool, const nlohmann::json& arguments);

}  // namespace bramble::core
