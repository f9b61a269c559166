/*
 * The cases exercise the helpers used by a turn step. They cover appending buffered assistant
 * text, turning tool results into file and memory events, and adding a step-budget note near the
 * step limit. They also cover summarising provider failures and recording a result that could not
 * be saved. Each store test uses an in-memory store and a fresh chat id, and checks the exact
 * events appended.
 */
#include "bramble/core/loop_steps.hpp"

#include "memory_session_store.hpp"

#include <gtest/gtest.h>

using namespace bramble::core;
using bramble::core::testing::MemorySessionStore;
using nlohmann::json;

TEST(LoopSteps, FlushingAssistantTextAppendsOnce) {
  MemorySessionStore store;
  auto chat = Uuid::random();
  std::string buffer = "Hello";
  // The first flush appends the text and empties the buffer. The second, on an empty buffer, still
  // succeeds but records nothing.
  ASSERT_TRUE(flush_assistant_text(store, chat, buffer));
  ASSERT_TRUE(flush_assistant_text(store, chat, buffer));
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(store.events(chat), (std::vector<Event>{Event::AssistantText{"Hello"}}));
}

TEST(LoopSteps, SideEffectsFollowTheToolsResult) {
  MemorySessionStore store;
  auto chat = Uuid::random();
  // b.csv has no sha256, and the expected events hold no FileWritten for it.
  json files = json::parse(R"({"files":[{"path":"a.xlsx","sha256":"aa","bytes":1},{"path":"b.csv","bytes":2},
                                        {"path":"c.txt","sha256":"cc","bytes":3}]})");
  // The third ToolResult field is true for every call here except rename_file.
  ASSERT_TRUE(log_side_effects(store, chat, "run_python", {files, {}, true}));
  // Expected: delete_file adds no event. The rename_file call, with its third field false, adds
  // none either.
  ASSERT_TRUE(log_side_effects(store, chat, "delete_file", {json{{"path", "x"}}, {}, true}));
  ASSERT_TRUE(log_side_effects(store, chat, "rename_file", {json{{"from", "a"}, {"to", "b"}}, {}, false}));
  // remember yields a MemoryUpdated with the path, the diff and false.
  ASSERT_TRUE(log_side_effects(store, chat, "remember", {json{{"path", "m"}, {"diff", "+x"}}, {}, true}));
  // A previous_version in the result becomes the FileRef of the FileWritten event.
  ASSERT_TRUE(log_side_effects(store, chat, "create_docx",
                               {json{{"path", "r.docx"}, {"sha256", "dd"}, {"bytes", 9}, {"previous_version", "old.docx"}}, {}, true}));
  EXPECT_EQ(store.events(chat),
            (std::vector<Event>{
                Event::FileWritten{"a.xlsx", "aa", 1, std::nullopt},
                Event::FileWritten{"c.txt", "cc", 3, std::nullopt},
                Event::MemoryUpdated{"m", "+x", false},
                Event::FileWritten{"r.docx", "dd", 9, FileRef{"old.docx", std::nullopt}},
            }));
}

// With a limit of 12, step 9 adds no message. Step 10 adds a note with 10 used and 2 remaining and
// keeps the tools. Step 12 adds a final-step note and removes every tool.
TEST(LoopSteps, StepBudgetNotesNearTheEnd) {
  auto request_at = [](std::uint32_t step) {
    ModelRequest request;
    request.tools.push_back(ToolSpec{"t", "d", json::object()});
    apply_step_budget(request, step, 12);
    return request;
  };
  EXPECT_TRUE(request_at(9).messages.empty());
  auto tenth = request_at(10);
  ASSERT_EQ(tenth.messages.size(), 1u);
  EXPECT_EQ(tenth.messages[0].parts[0].get_if<MessagePart::Text>()->text,
            "[Step budget: 10 of 12 steps used, 2 remaining. Stop broadening the research: finish with what you have, "
            "and treat facts already confirmed by an authoritative source as settled.]");
  EXPECT_FALSE(tenth.tools.empty());
  auto last = request_at(12);
  EXPECT_TRUE(last.tools.empty());
  EXPECT_TRUE(last.messages[0].parts[0].get_if<MessagePart::Text>()->text.starts_with(
      "[Step budget: this is the final step of 12 for this reply. Tools are no longer available."));
}

// A model failure wrapped in context still yields its kind and request id, with an error reason.
TEST(LoopSteps, ProviderFailureSummary) {
  auto model = ModelFailure{ErrorKind::server_busy, "r1", "busy"}.to_failure();
  auto summary = provider_failure(model.context("call failed"));
  EXPECT_EQ(summary.kind, ErrorKind::server_busy);
  EXPECT_EQ(summary.request_id, "r1");
  EXPECT_EQ(summary.reason, TurnEndReason::error);

  // An AccountBlocked failure on top decides the reason and kind even though its cause is a model
  // failure. A plain failure falls back to the provider kind.
  Failure both = AccountBlocked{"limit_reached", "limit", "r2"}.to_failure();
  both.cause = std::make_shared<Failure>(model);
  EXPECT_EQ(provider_failure(both).reason, TurnEndReason::account_blocked);
  EXPECT_EQ(provider_failure(both).kind, ErrorKind::account);
  EXPECT_EQ(provider_failure(Failure("x", "y")).kind, ErrorKind::provider);
}

// The store takes one ToolResult event for call c1 with outcome_unknown set to true. The returned
// failure's message opens with the "Outcome unknown" wording.
TEST(LoopSteps, UnsavedResultIsRecordedOnASecondTry) {
  MemorySessionStore store;
  auto chat = Uuid::random();
  auto returned = unsaved_result(store, chat, "c1", nullptr, Failure("disk_full", "the disk is full"));
  EXPECT_TRUE(returned.message.starts_with("Outcome unknown: this action ran, but Tidemark could not save its result"));
  auto events = store.events(chat);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].get_if<Event::ToolResult>()->content["outcome_unknown"], true);
}
