#pragma once
// Identifier masking: digit runs that look like account, card or customer numbers become
// numbered "[IDENTIFIER_{n}]" placeholders before text leaves the computer. Used by the hooks,
// the web tools and mail search.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bramble::hooks {

// The two text patterns the hooks use, matched by hand-written scanners that keep exactly the
// meaning of these expressions (ASCII digits):
//   digit runs:  \d(?:(?:-| {1,2})?\d)*
//   URL in text: (?i)https?://[^\s"'<>()\[\]{}`|\\^]+
inline constexpr std::string_view kDigitRunPattern = R"(\d(?:(?:-| {1,2})?\d)*)";
inline constexpr std::string_view kUrlInTextPattern = R"((?i)https?://[^\s"'<>()\[\]{}`|\\^]+)";

struct Match {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last byte
  bool operator==(const Match&) const = default;
};
// Leftmost, non-overlapping matches, left to right.
std::vector<Match> digit_runs(std::string_view text);
std::vector<Match> urls_in_text(std::string_view text);

struct Redaction {
  std::string text;
  std::vector<std::pair<std::string, std::string>> replacements;  // (placeholder, original)
};

// Runs of 9 to 19 digits, and longer runs written with spaces or dashes, are masked; 8 digits or
// fewer, and plain runs of 20 or more, are kept.
Redaction redact_identifiers(std::string_view text);

// Tool-call id to tool name.
using CallNames = std::map<std::string, std::string>;

// Fills `names` from every object (depth first) whose "type" is "tool_call" with a text "id"
// and a text "name".
void call_names(const nlohmann::json& value, CallNames& names);

// The argument and result keys of a tool whose text values are references (paths, ids) and
// are never masked; empty for a tool the table does not know.
std::span<const std::string_view> reference_keys(std::string_view tool);

// Masks every text inside `value` in place, keeping reference keys, image parts and the
// members "id", "call_id" and "encrypted_content" (see the source for the walk). Sets
// `changed` when anything was masked.
void redact_json(nlohmann::json& value, const CallNames& names,
                 std::optional<std::span<const std::string_view>> reference_keys, bool& changed);

}  // namespace bramble::hooks
