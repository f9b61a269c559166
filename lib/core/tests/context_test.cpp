/*
 * Checks how a chat is kept within the model's context window: planning Compaction events that
 * clear tool results, reading a chat within a budget, shrinking the window and the image
 * allowance, capping one oversized tool result, and ending a turn when the model reports an
 * overflow. Helpers append read_file call and result pairs of a chosen estimated size to a
 * MemorySessionStore, whose events get sequence numbers from 1. plan_compaction takes the records,
 * extra tokens and the window size and returns Compaction events whose from field is the sequence
 * number of the result to clear.
 */
#include "bramble/core/context.hpp"
#include "bramble/core/projection.hpp"

#include "bramble/core/token_counter.hpp"
#include "memory_session_store.hpp"

#include <gtest/gtest.h>

using namespace bramble::core;
using bramble::core::testing::MemorySessionStore;
using nlohmann::json;

namespace {

// A tool result whose content estimates at about `tokens` tokens.
json content_of_tokens(std::uint64_t tokens) { return json{{"text", std::string(tokens * 3, 'x')}}; }

// Each pair adds two events, so the nth pair takes seqs 2n-1 and 2n, the result being the even
// one.
void add_call(MemorySessionStore& store, const Uuid& chat, const std::string& id, std::uint64_t tokens) {
  ASSERT_TRUE(store.append(chat, Event::ToolCall{id, "read_file", json::object()}));
  ASSERT_TRUE(store.append(chat, Event::ToolResult{id, true, content_of_tokens(tokens), {}}));
}

std::vector<std::int64_t> planned_seqs(const std::vector<Event>& plan) {
  std::vector<std::int64_t> seqs;
  // Every planned event is expected to be a Compaction; get_if returns null otherwise, and this
  // dereference would then fail.
  for (const auto& e : plan) seqs.push_back(e.get_if<Event::Compaction>()->from);
  return seqs;
}

}  // namespace

// Two 70000-token results stay under 150000, three quarters of the 200000 window, so nothing is
// planned; passing the shortfall as extra tokens brings the total to exactly 150001 and a plan
// appears.
TEST(Compaction, NothingIsPlannedWithinThreeQuartersOfTheWindow) {
  MemorySessionStore store;
  auto chat = Uuid::random();
  add_call(store, chat, "a", 70000);
  add_call(store, chat, "b", 70000);
  ASSERT_TRUE(store.append(chat, Event::AssistantText{"done"}));
  auto records = *store.read(chat, 0);
  auto total = estimate_messages_tokens(to_messages(records));
  ASSERT_LE(total, 150000u);
  EXPECT_TRUE(plan_compaction(records, 0, 200000).empty());
  EXPECT_FALSE(plan_compaction(records, 150001 - total, 200000).empty());
}

TEST(Compaction, OlderResultsAreClearedDownToHalfTheWindowBiggestGroupFirst) {
  MemorySessionStore store;
  auto chat = Uuid::random();
  add_call(store, chat, "small", 300);     // seqs 1-2
  add_call(store, chat, "big1", 80000);    // 3-4
  add_call(store, chat, "big2", 80000);    // 5-6
  add_call(store, chat, "tiny", 192);      // 7-8: never a candidate
  ASSERT_TRUE(store.append(chat, Event::AssistantText{"latest"}));  // 9
  // Target is half the window, 100000. Removing one 80000 result is enough, so just one is
  // cleared; of the two equal groups the earlier, big1, is chosen, and its result is seq 4.
  auto plan = plan_compaction(*store.read(chat, 0), 0, 200000);
  // 160000+ tokens: clearing big1 brings it to about 80000, below 100000.
  EXPECT_EQ(planned_seqs(plan), (std::vector<std::int64_t>{4}));
  EXPECT_EQ(plan[0].get_if<Event::Compaction>()->summary, kClearedOlderNote);

  // Reading within the budget appends the planned Compaction, as the last record shows, so the
  // plan is acted on once.
  auto records = read_within_budget(store, chat, 0, 200000);
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->back().event.is<Event::Compaction>());
  EXPECT_TRUE(plan_compaction(*records, 0, 200000).empty());  // covered results are never candidates again
}

// Here the results follow the model's latest output, so they count as recent. About 160000 tokens
// is over 150000; clearing the largest, the 100000 result at seq 3, leaves about 60000, which is
// enough, so the 60000 result stays.
TEST(Compaction, RecentResultsAreClearedLargestFirstOnlyToThreeQuarters) {
  MemorySessionStore store;
  auto chat = Uuid::random();
  ASSERT_TRUE(store.append(chat, Event::AssistantText{"thinking"}));  // 1: the model's latest output
  ASSERT_TRUE(store.append(chat, Event::ToolResult{"x", true, content_of_tokens(60000), {}}));  // 2
  ASSERT_TRUE(store.append(chat, Event::ToolResult{"y", true, content_of_tokens(100000), {}}));  // 3
  auto plan = plan_compaction(*store.read(chat, 0), 0, 200000);
  EXPECT_EQ(planned_seqs(plan), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(plan[0].get_if<Event::Compaction>()->summary, kClearedRecentNote);
}

TEST(Compaction, MakeRoomShrinksTheWindow) {
  MemorySessionStore store;
  auto chat = Uuid::random();
  std::uint64_t window = 200000;
  // An empty chat has nothing to clear, so the result holds false, and the window passed by
  // reference drops from 200000 to 60000.
  auto appended = make_room(store, chat, 0, window, 90000);
  ASSERT_TRUE(appended);
  EXPECT_FALSE(*appended);
  EXPECT_EQ(window, 60000u);

  std::uint64_t allowance = kImageAllowanceBytes;
  // With 3000000 the allowance becomes 1500000 and true is returned; with 0 it returns false and
  // the allowance is unchanged.
  EXPECT_TRUE(fewer_images(allowance, 3000000));
  EXPECT_EQ(allowance, 1500000u);
  EXPECT_FALSE(fewer_images(allowance, 0));
  EXPECT_EQ(allowance, 1500000u);
}

TEST(CapToolResult, CutsTheLongestStringOnce) {
  ToolResult result{content_of_tokens(50000), {Provenance{"a.txt", std::nullopt, std::nullopt}}, true};
  // One string of about 50000 tokens is cut in place: ok and provenance are kept, and the estimate
  // ends between 39900 and kToolResultTokenLimit.
  auto capped = cap_tool_result(result);
  EXPECT_TRUE(capped.ok);
  EXPECT_EQ(capped.provenance, result.provenance);
  auto tokens = estimate_json_tokens(capped.content);
  EXPECT_LE(tokens, kToolResultTokenLimit);
  EXPECT_GT(tokens, 39900u);
  const auto& text = capped.content["text"].get_ref<const std::string&>();
  EXPECT_NE(text.find(" more characters were cut here: one tool result can add only so much"), std::string::npos);
}

TEST(CapToolResult, ManySmallStringsBecomeTheTooLargeObject) {
  json content = json::array();
  for (int i = 0; i < 500; ++i) content.push_back(std::string(300, 'a'));  // 100 tokens each
  // Five hundred strings of about 100 tokens each: the capped result is a replacement error object
  // with ok set to false, rather than the cut content.
  auto capped = cap_tool_result({content, {}, true});
  EXPECT_FALSE(capped.ok);
  EXPECT_TRUE(capped.content["error"].get<std::string>().starts_with(
      "This result was too large to add to the conversation: about "));
}

TEST(CapToolResult, AResultThatFitsAfterItsSixteenthCutIsKept) {
  // Sixteen long strings among many short ones: each cut empties one long string. Some amount
  // of filler needs exactly sixteen cuts to fit; that result is kept, not replaced.
  auto cuts_in = [](const json& content) {
    int cuts = 0;
    for (const auto& s : content) cuts += s.get<std::string>().find("more characters were cut here") != std::string::npos;
    return cuts;
  };
  bool found = false;
  // The loop tries filler counts until one needs exactly sixteen cuts; if none in 280 to 399 does,
  // found stays false and the test fails.
  for (int filler = 280; filler < 400 && !found; ++filler) {
    json content = json::array();
    for (int i = 0; i < 16; ++i) content.push_back(std::string(900, 'b'));
    for (int i = 0; i < filler; ++i) content.push_back(std::string(360, 'a'));
    auto capped = cap_tool_result({content, {}, true});
    if (capped.ok && cuts_in(capped.content) == 16) {
      found = true;
      EXPECT_LE(estimate_json_tokens(capped.content), kToolResultTokenLimit);
    }
  }
  EXPECT_TRUE(found);
}

TEST(Overflow, EndsTheTurnWithTheRequestId) {
  MemorySessionStore store;
  auto chat = Uuid::random();
  // The overflow is still recognised, and its request id found, after context adds a message
  // around the failure.
  auto error = ContextOverflow{std::nullopt, "abc", "the request is too long"}.to_failure().context("model call failed");
  EXPECT_TRUE(is_context_overflow(error));
  EXPECT_EQ(overflow_request_id(error), "abc");
  // Ending the turn appends exactly two events: a non-recoverable context_overflow Error carrying
  // the request id, then TurnEnded with reason error.
  ASSERT_TRUE(end_overflowed_turn(store, chat, error));
  auto events = store.events(chat);
  ASSERT_EQ(events.size(), 2u);
  auto* recorded = events[0].get_if<Event::Error>();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->kind, ErrorKind::context_overflow);
  EXPECT_FALSE(recorded->recoverable);
  EXPECT_EQ(recorded->request_id, "abc");
  EXPECT_TRUE(recorded->message.starts_with("This chat is now longer than the model can take in at once"));
  EXPECT_EQ(events[1], Event(Event::TurnEnded{TurnEndReason::error}));
}
