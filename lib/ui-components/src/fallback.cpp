/*
 * Renders components as plain text, one block each, with a blank line between blocks; Card::stamp
 * stores this as the card's fallback.
 */
#include "bramble/ui_components/fallback.hpp"

namespace bramble::ui_components::fallback {
namespace {

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// Example: header "Tone" and label "Which tone?" give "Tone: Which tone?"; with no header the
// label stands alone.
std::string question_line(const std::optional<std::string>& header, const std::string& label) {
  return header ? *header + ": " + label : label;
}

}  // namespace

std::string block(const card::Component& component) {
  if (const auto* field = std::get_if<card::TextField>(&component)) {
    std::string out = question_line(field->header, field->label);
    if (!field->required) out += " (optional)";
    if (field->value) out += "\nSuggested: " + *field->value;
    return out;
  }
  // Options are joined with " / ", and ", or another answer" is added when allow_other is set.
  if (const auto* choice = std::get_if<card::Choice>(&component)) {
    std::string out = question_line(choice->header, choice->label);
    out += "\nOptions: " + join(choice->options, " / ");
    if (choice->allow_other) out += ", or another answer";
    return out;
  }
  // Whatever is not a text field or a choice is rendered as a draft.
  const auto& draft = std::get<card::EmailDraft>(component);
  std::string out = "Email draft";
  // Empty To and Cc lines are left out. The subject line is always written, and the body follows a
  // blank line.
  if (!draft.to.empty()) out += "\nTo: " + join(draft.to, ", ");
  if (!draft.cc.empty()) out += "\nCc: " + join(draft.cc, ", ");
  out += "\nSubject: " + draft.subject;
  out += "\n\n" + draft.body;
  return out;
}

std::string write(const std::vector<card::Component>& components) {
  std::string out;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += block(components[i]);
  }
  return out;
}

}  // namespace bramble::ui_components::fallback
