#pragma once
// The user's reply to a question card: checked against the card, stored in the chat's event log
// and handed back to the model as the result of its question.
#include <concepts>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bramble/ui_components/card.hpp"
#include "bramble/ui_components/error.hpp"

namespace bramble::ui_components::answers {

// The most characters an answer's value takes.
inline constexpr std::size_t kMaxValueChars = 4000;

struct Answer {
  std::string id;                    // the question answered
  std::optional<std::string> value;  // what the user typed or chose, exactly as sent
  bool skipped = false;
  bool operator==(const Answer&) const = default;
};

struct Answers {
  std::vector<Answer> answers;  // one per question, in card order
  bool skipped_all = false;

  // What the model receives: per answer its id, the question's header and label, and the
  // value, or "skipped: continue with a placeholder".
  nlohmann::json for_model(const card::Card& card) const;

  bool operator==(const Answers&) const = default;
};

// Checks the front end's reply against the card; the refusal is the sentence to show.
Result<Answers> check_answers(const card::Card& card, const nlohmann::json& reply);

// The stored text: {"answers":[{"id":…,"value":…|null,"skipped":…}],"skipped_all":…}.
std::string write_answers(const Answers& answers);
void append_answers(std::string& out, const Answers& answers);
// The same members as a free JSON value (members ordered by name), as the front end receives it.
nlohmann::json to_json(const Answers& answers);
// The stored members in stored order; dump() gives the stored text.
nlohmann::ordered_json to_ordered_json(const Answers& answers);
// Reads the stored form; text is parsed strictly (a repeated member is an error).
Result<Answers> read_answers(std::string_view text);
Result<Answers> read_answers_value(const nlohmann::json& value);
template <typename Value>
  requires std::same_as<Value, nlohmann::json> || std::same_as<Value, nlohmann::ordered_json>
Result<Answers> read_answers(const Value& value) {
  if constexpr (std::same_as<Value, nlohmann::json>) {
    return read_answers_value(value);
  } else {
    return read_answers_value(nlohmann::json(value));
  }
}

}  // namespace bramble::ui_components::answers
