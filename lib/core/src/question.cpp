/*
 * Builds the question card shown to the user from tool arguments and, on replay, works out from
 * the recorded answers how that question call settled.
 */
#include "bramble/core/question.hpp"

#include "bramble/ui_components/answers.hpp"
#include "bramble/ui_components/card.hpp"
#include "bramble/ui_components/event_payloads.hpp"

namespace bramble::core::question {

namespace cards = bramble::ui_components::card;
namespace answers = bramble::ui_components::answers;

std::expected<CardPayload, std::string> card(const nlohmann::json& arguments) {
  auto built = cards::ask_user(arguments);
  if (!built) return std::unexpected("The question card was not shown: " + built.error().message);
  return cards::to_payload(*built);
}

// A missing or unreadable card, or a matching answer with no reply or an unreadable one, settles
// as failed with the older-question error. The newest answer for call_id decides, and no answer at
// all means the question is still unanswered.
Resolution resolution(std::span<const EventRecord> records, std::string_view call_id,
                      const std::optional<CardPayload>& card) {
  const Settled older{false, nlohmann::json{{"error", kOlderQuestion}}};
  if (!card) return older;
  auto read = cards::from_payload(*card);
  if (!read) return older;
  for (auto record = records.rbegin(); record != records.rend(); ++record) {
    auto* answered = record->event.get_if<Event::QuestionAnswered>();
    if (!answered || answered->id != call_id) continue;
    if (!answered->reply) return older;
    auto reply = answers::from_payload(*answered->reply);
    if (!reply) return older;
    return Settled{true, reply->for_model(*read)};
  }
  return Unanswered{};
}

bool outside_taint(const Deps& deps, const Uuid& session, std::string_view call_id) {
  return combined_outside_taint(deps.hooks, session, std::string(call_id));
}

}  // namespace bramble::core::question
