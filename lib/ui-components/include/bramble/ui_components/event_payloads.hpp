#pragma once
// Cards and answers inside session events. The event model holds them as JSON values in the
// stored member order (core::CardPayload, core::AnswersPayload); these convert between those
// values and the card types, so that an event's stored text carries the card's exact bytes.
#include "bramble/core/event.hpp"
#include "bramble/ui_components/answers.hpp"
#include "bramble/ui_components/card.hpp"
#include "bramble/ui_components/error.hpp"

namespace bramble::ui_components::card {

// For the `card` member of a question_asked event.
core::CardPayload to_payload(const Card& card);
// Reads a question_asked event's card; an error means the event is one this version cannot read.
Result<Card> from_payload(const core::CardPayload& payload);

}  // namespace bramble::ui_components::card

namespace bramble::ui_components::answers {

// For the `reply` member of a question_answered event.
core::AnswersPayload to_payload(const Answers& answers);
Result<Answers> from_payload(const core::AnswersPayload& payload);

}  // namespace bramble::ui_components::answers
