#pragma once
// The three texts of an approval card: a one-line summary of what the call will do, in the
// user's terms; the project file the card can preview; and the model's stated reason. Pure
// functions of the call's tool name, arguments and the details its tool resolved; a missing or
// mistyped field reads "?" and a summary is always produced.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace bramble::core {

std::string approval_summary(std::string_view tool, const nlohmann::json& args,
                             const std::optional<nlohmann::json>& resolved);
std::optional<std::string> approval_preview(const nlohmann::json& args);
std::string approval_justification(const nlohmann::json& args);

// Makes control and invisible characters visible: \t \n \r, and \u{hex} for the other C0 and
// C1 controls, soft hyphen, and the zero-width, direction and invisible-operator characters.
std::string escape_controls(std::string_view text);

// The bare address of "Name <a@b.c>" (or the whole text, trimmed).
std::string addr_spec(std::string_view recipient);

}  // namespace bramble::core
