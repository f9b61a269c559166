#pragma once
// The JSON form of cards, the same wherever a card goes: the event log, the ask_user tool's
// result and the front end. Written compactly with members in their declared order; read back
// with the defaults of the form and nothing else (no text, id, size or trust checks).
#include <concepts>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "bramble/ui_components/card.hpp"
#include "bramble/ui_components/error.hpp"

namespace bramble::ui_components::card {

// The compact stored text, members in declared order; the size limit is measured on it.
std::string write_card(const Card& card);
void append_card(std::string& out, const Card& card);
void append_component(std::string& out, const Component& component);

// The same members as a free JSON value (whose objects order members by name).
nlohmann::json to_json(const Card& card);
nlohmann::json to_json(const Component& component);
// The same members in declared order; dump() gives the stored text.
nlohmann::ordered_json to_ordered_json(const Card& card);

// Reads a stored card. Text is parsed strictly: a member given twice makes the card unreadable.
// Errors are "unreadable" (or those of parse_strict) with the path of the offending member.
Result<Card> read_card(std::string_view text);
Result<Card> read_card_value(const nlohmann::json& value);
// A free JSON value of either kind (the event model holds cards as ordered_json).
template <typename Value>
  requires std::same_as<Value, nlohmann::json> || std::same_as<Value, nlohmann::ordered_json>
Result<Card> read_card(const Value& value) {
  if constexpr (std::same_as<Value, nlohmann::json>) {
    return read_card_value(value);
  } else {
    return read_card_value(nlohmann::json(value));
  }
}
Result<Component> read_component(const nlohmann::json& value, std::string_view path);

}  // namespace bramble::ui_components::card
