/*
 * Offers three operations on a chat's event log, each of which checks first and then appends.
 * owned_chat looks only at the chat's first event. record_answer reads the whole log through the
 * SessionStore interface and appends question_answered through that same store. resolve_approval
 * first runs owned_chat, then scans the chat with read_chat and appends approval_resolved with
 * append_record. Every store error and every rejection reaches the caller as a user-facing string.
 */
#include "bramble/turn/chats.hpp"

#include <bramble/ui_components/answers.hpp>
#include <bramble/ui_components/stored_form.hpp>

#include "bramble/turn/setup.hpp"

namespace bramble::turn {

std::expected<void, std::string> owned_chat(store::SqliteStore& store, const core::Uuid& session,
                                            const core::Uuid& project) {
  // An empty chat yields an empty optional. It is rejected like a first event of any other kind,
  // with kChatNotFound.
  auto first = store.first_event(session);
  if (!first) return std::unexpected(first.error().message());
  const core::Event::SessionStarted* started = *first ? (*first)->get_if<core::Event::SessionStarted>() : nullptr;
  if (!started) return std::unexpected(std::string(kChatNotFound));
  if (started->project != project) return std::unexpected(std::string(kNotThisProject));
  return {};
}

std::expected<void, std::string> record_answer(core::SessionStore& store, const core::Uuid& session,
                                               std::string_view question_id, const nlohmann::json& answers) {
  // Reading from 0 returns the whole chat.
  auto records = store.read(session, 0);
  if (!records) return std::unexpected(records.error().message);
  const core::Event::QuestionAsked* asked = nullptr;
  for (const auto& record : *records) {
    // An answer with this id rejects the call wherever it sits in the log, so the check can't be
    // passed by answering again.
    if (const auto* answered = record.event.get_if<core::Event::QuestionAnswered>(); answered && answered->id == question_id) {
      return std::unexpected(std::string(kAlreadyAnswered));
    }
    // If the same id was asked more than once, the last asking is the one checked.
    if (const auto* question = record.event.get_if<core::Event::QuestionAsked>(); question && question->id == question_id) {
      asked = question;
    }
  }
  if (!asked) return std::unexpected(std::string(kNoSuchQuestion));
  // A question stored without a card and a card that no longer decodes both give kOlderQuestion.
  if (!asked->card) return std::unexpected(std::string(kOlderQuestion));
  auto card = ui_components::card::read_card(asked->card->value);
  if (!card) return std::unexpected(std::string(kOlderQuestion));
  auto checked = ui_components::answers::check_answers(*card, answers);
  if (!checked) return std::unexpected(checked.error().message);
  // What gets stored is the checked answers in ordered JSON, not the caller's raw JSON.
  core::Event::QuestionAnswered answered{std::string(question_id),
                                         core::AnswersPayload{ui_components::answers::to_ordered_json(*checked)}};
  if (auto appended = store.append(session, std::move(answered)); !appended) {
    return std::unexpected(appended.error().message);
  }
  return {};
}

std::expected<void, std::string> resolve_approval(store::SqliteStore& store, const core::Uuid& session,
                                                  const core::Uuid& project, std::string_view approval_id,
                                                  bool approved, const std::optional<nlohmann::json>& choice) {
  // Ownership is checked before the approval lookup, so a chat of another project is refused
  // before any question of approval ids comes up.
  if (auto owned = owned_chat(store, session, project); !owned) return owned;
  auto records = store.read_chat(session, 0);
  if (!records) return std::unexpected(records.error().message());
  // An approval is open while it was asked for and no tool_result carries its call id.
  bool requested = false;
  bool answered = false;
  for (const auto& record : *records) {
    // Both flags look at the whole log, so the order of the request and the result doesn't matter.
    if (const auto* request = record.event.get_if<core::Event::ApprovalRequested>(); request && request->id == approval_id) {
      requested = true;
    }
    if (const auto* result = record.event.get_if<core::Event::ToolResult>(); result && result->id == approval_id) {
      answered = true;
    }
  }
  // An id never requested and one already closed both give kNoOpenApproval.
  if (!requested || answered) return std::unexpected(std::string(kNoOpenApproval));
  // The choice is kept only when approved is true, and a denial always stores none.
  core::Event::ApprovalResolved resolved{std::string(approval_id), approved, std::string(kDesktopUser), std::nullopt,
                                         approved ? choice : std::nullopt};
  if (auto appended = store.append_record(session, std::move(resolved)); !appended) {
    return std::unexpected(appended.error().message());
  }
  return {};
}

}  // namespace bramble::turn
