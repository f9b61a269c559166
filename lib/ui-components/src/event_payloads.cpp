/*
 * Wraps cards and answers in core event payloads as ordered JSON in the stored member order, and
 * reads them back with the stored-form readers and their shape checks.
 */
#include "bramble/ui_components/event_payloads.hpp"

#include "bramble/ui_components/stored_form.hpp"

namespace bramble::ui_components::card {

core::CardPayload to_payload(const Card& card) { return core::CardPayload{to_ordered_json(card)}; }

// read_card converts an ordered_json value into a free JSON value before reading it.
Result<Card> from_payload(const core::CardPayload& payload) { return read_card(payload.value); }

}  // namespace bramble::ui_components::card

namespace bramble::ui_components::answers {

core::AnswersPayload to_payload(const Answers& answers) {
  return core::AnswersPayload{to_ordered_json(answers)};
}

Result<Answers> from_payload(const core::AnswersPayload& payload) {
  return read_answers(payload.value);
}

}  // namespace bramble::ui_components::answers
