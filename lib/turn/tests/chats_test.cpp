/*
 * Tests the chat-record operations owned_chat, record_answer and resolve_approval against a test
 * store. Each test builds a Chat fixture whose session opens with a SessionStarted for a random
 * project, appends the records it needs, then checks the accepted case and the exact error
 * constant for each refused case.
 */
#include <bramble/turn/chats.hpp>
#include <bramble/turn/setup.hpp>
#include <bramble/ui_components/stored_form.hpp>

#include <algorithm>

#include "support.hpp"

namespace bramble::turn {
namespace {

using testing::records;
using testing::tags;

// Fixture: a fresh store with one chat, already started under its own random project.
struct Chat {
  testing::TestStore store;
  core::Uuid id = core::Uuid::random();
  core::Uuid project = core::Uuid::random();
  Chat() { append(core::Event::SessionStarted{project, "desktop-user", "0.1.0", "m", std::nullopt}); }
  // A failed ASSERT here returns from this helper only; the calling test keeps running.
  void append(core::Event event) { ASSERT_TRUE(store.store().append_record(id, std::move(event))); }
};

// Two distinct refusals: a chat that exists under another project gives kNotThisProject, while an
// unknown chat id gives kChatNotFound.
TEST(OwnedChat, TellsMissingAndForeignChatsApart) {
  Chat chat;
  EXPECT_TRUE(owned_chat(chat.store.store(), chat.id, chat.project));
  EXPECT_EQ(owned_chat(chat.store.store(), chat.id, core::Uuid::random()).error(), kNotThisProject);
  EXPECT_EQ(owned_chat(chat.store.store(), core::Uuid::random(), chat.project).error(), kChatNotFound);
}

// Builds a card with one text field whose id, q1, is the id the answers below refer to.
nlohmann::ordered_json question_card() {
  ui_components::card::Card card;
  card.components.push_back(ui_components::card::TextField{"q1", "Client", "Which client?", std::nullopt, false, true,
                                                           std::nullopt});
  card.fallback = "Which client?";
  return ui_components::card::to_ordered_json(card);
}

// The first answer is recorded; a second answer to the same call gives kAlreadyAnswered and an
// unknown call id gives kNoSuchQuestion, leaving exactly one question_answered record.
TEST(RecordAnswer, AnswersOnceAndRefusesUnknownAndSecondAnswers) {
  Chat chat;
  core::Event::QuestionAsked asked{"call-1", core::CardPayload{question_card()}, false};
  chat.append(asked);
  const nlohmann::json answers = {{"answers", {{{"id", "q1"}, {"value", "Acme"}, {"skipped", false}}}},
                                  {"skipped_all", false}};
  auto first = record_answer(chat.store.store(), chat.id, "call-1", answers);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(record_answer(chat.store.store(), chat.id, "call-1", answers).error(), kAlreadyAnswered);
  EXPECT_EQ(record_answer(chat.store.store(), chat.id, "call-9", answers).error(), kNoSuchQuestion);
  auto kinds = tags(records(chat.store.store(), chat.id));
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "question_answered"), 1);
}

// A question asked without a card payload is refused with kOlderQuestion, even for an empty
// answers object.
TEST(RecordAnswer, AQuestionWithoutCardCannotBeAnswered) {
  Chat chat;
  chat.append(core::Event::QuestionAsked{"old", std::nullopt, false});
  EXPECT_EQ(record_answer(chat.store.store(), chat.id, "old", nlohmann::json::object()).error(), kOlderQuestion);
}

// Refusals append nothing. An approval stays open until a tool result exists, so resolving it
// twice succeeds both times, and after the ToolResult it is refused with kNoOpenApproval.
TEST(ResolveApproval, OnlyAnOpenApprovalOfTheProjectsChatIsResolved) {
  Chat chat;
  core::Event::ApprovalRequested request;
  request.id = "call-7";
  request.kind = "write_file";
  chat.append(request);
  const auto before = records(chat.store.store(), chat.id).size();
  EXPECT_EQ(resolve_approval(chat.store.store(), chat.id, chat.project, "never-asked", true, std::nullopt).error(),
            kNoOpenApproval);
  EXPECT_EQ(resolve_approval(chat.store.store(), chat.id, core::Uuid::random(), "call-7", true, std::nullopt).error(),
            kNotThisProject);
  EXPECT_EQ(records(chat.store.store(), chat.id).size(), before);

  ASSERT_TRUE(resolve_approval(chat.store.store(), chat.id, chat.project, "call-7", false, nlohmann::json{{"keep", 1}}));
  ASSERT_TRUE(resolve_approval(chat.store.store(), chat.id, chat.project, "call-7", true, nlohmann::json{{"keep", 2}}));
  auto all = records(chat.store.store(), chat.id);
  const auto* denied = all[all.size() - 2].event.get_if<core::Event::ApprovalResolved>();
  const auto* granted = all.back().event.get_if<core::Event::ApprovalResolved>();
  ASSERT_TRUE(denied && granted);
  // The denial stores no payload although keep 1 was passed, while the grant keeps its payload;
  // both are attributed to desktop-user.
  EXPECT_EQ(*denied, (core::Event::ApprovalResolved{"call-7", false, "desktop-user", std::nullopt, std::nullopt}));
  EXPECT_EQ(*granted,
            (core::Event::ApprovalResolved{"call-7", true, "desktop-user", std::nullopt, nlohmann::json{{"keep", 2}}}));

  chat.append(core::Event::ToolResult{"call-7", true, "done", {}});
  EXPECT_EQ(resolve_approval(chat.store.store(), chat.id, chat.project, "call-7", true, std::nullopt).error(),
            kNoOpenApproval);
}

}  // namespace
}  // namespace bramble::turn
