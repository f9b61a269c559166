#pragma once
// The model's questions to the user (the ask_user tool): the card made from the call's
// arguments, and what the model is told once the user has answered.
#include "bramble/core/event.hpp"
#include "bramble/core/interfaces.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace bramble::core::question {

inline constexpr std::string_view kAskUserTool = "ask_user";
inline constexpr std::string_view kOlderQuestion =
    "This question was asked in an older version of Tidemark and can't be answered now. Ask again if you still need "
    "to know.";

// The checked card of the ask_user arguments, in its stored form; or the failed result's text
// "The question card was not shown: {refusal}".
std::expected<CardPayload, std::string> card(const nlohmann::json& arguments);

// Not answered yet.
struct Unanswered {
  bool operator==(const Unanswered&) const = default;
};
// The question's tool_result: the answers as the model reads them (ok), or the error object of a
// question this version cannot answer (not ok).
struct Settled {
  bool ok = false;
  nlohmann::json content;
  bool operator==(const Settled&) const = default;
};
using Resolution = std::variant<Unanswered, Settled>;

// How the question `call_id` stands in the session's records, given its card (none for a
// question recorded by an older version, which can never be answered). The newest answer
// with that id counts.
Resolution resolution(std::span<const EventRecord> records, std::string_view call_id,
                      const std::optional<CardPayload>& card);

// Whether outside content may have reached the chat before this call (the hooks' combined view).
bool outside_taint(const Deps& deps, const Uuid& session, std::string_view call_id);

}  // namespace bramble::core::question
