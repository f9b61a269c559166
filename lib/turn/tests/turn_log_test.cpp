/*
 * Checks that TurnLog stores every appended event, streams only shown records of its own chat, and
 * keeps the seq range of what it showed. Streamed gathers the three sinks in order: channel bodies
 * parsed as JSON, the tag of every appended event, and the tags passed to the logging sink.
 * response() turns the kept range into the session_id, first_seq and last_seq JSON.
 */
#include <bramble/turn/turn_log.hpp>

#include <nlohmann/json.hpp>

#include "support.hpp"

namespace bramble::turn {
namespace {

using testing::TestStore;

struct Streamed {
  std::vector<nlohmann::json> bodies;
  std::vector<std::string> counted;
  std::vector<std::string> logged;
  TurnSinks sinks() {
    return {[this](const std::string& body) {
              bodies.push_back(nlohmann::json::parse(body));
              return true;
            },
            [this](const core::Event& event) { counted.emplace_back(core::tag_name(event.tag())); },
            [this](const core::Uuid&, const core::Event& event) { logged.emplace_back(core::tag_name(event.tag())); }};
  }
};

// Five appends: thinking is stored but not shown, the text is shown, the other chat's text is
// stored but not streamed, usage is logged but not shown, and turn_ended is shown and logged. All
// five are counted, including the other chat's append.
TEST(TurnLog, StreamsShownRecordsInOrderAndKeepsTheirRange) {
  TestStore store;
  Streamed streamed;
  const core::Uuid chat = core::Uuid::random();
  const core::Uuid other = core::Uuid::random();
  TurnLog log(store.get().value(), chat, streamed.sinks());
  ASSERT_TRUE(log.append(chat, core::Event::AssistantThinking{true, std::nullopt}));  // stored, never shown
  auto first = log.append(chat, core::Event::AssistantText{"Hello"});
  ASSERT_TRUE(log.append(other, core::Event::AssistantText{"elsewhere"}));
  ASSERT_TRUE(log.append(chat, core::Event::Usage{10, 5, 0, 0, 30, 40}));
  auto last = log.append(chat, core::Event::TurnEnded{core::TurnEndReason::complete});
  ASSERT_TRUE(first && last);

  ASSERT_EQ(streamed.bodies.size(), 2u);
  EXPECT_EQ(streamed.bodies[0]["seq"], *first);
  EXPECT_EQ(streamed.bodies[0]["event"]["type"], "assistant_text");
  EXPECT_EQ(streamed.bodies[1]["seq"], *last);
  EXPECT_EQ(streamed.bodies[1]["event"]["reason"], "complete");
  EXPECT_EQ(streamed.counted.size(), 5u);
  EXPECT_EQ(streamed.logged, (std::vector<std::string>{"usage", "turn_ended"}));
  EXPECT_EQ(testing::records(store.store(), other).size(), 1u);

  const TurnResponse response = log.response();
  // Members come out in the order session_id, first_seq, last_seq, with the seqs as bare numbers.
  EXPECT_EQ(response.to_json(), R"({"session_id":")" + chat.to_string() + R"(","first_seq":)" +
                                    std::to_string(*first) + R"(,"last_seq":)" + std::to_string(*last) + "}");
}

// With empty sinks, the range is 0 until a shown record is appended. Usage leaves it at 0, and the
// first shown text sets both ends to its seq, so the range is kept even with no channel.
TEST(TurnLog, WithoutChannelOrShownRecordsTheRangeStaysRightAndZero) {
  TestStore store;
  const core::Uuid chat = core::Uuid::random();
  TurnLog quiet(store.get().value(), chat, {});
  EXPECT_EQ(quiet.response().first_seq, 0u);
  ASSERT_TRUE(quiet.append(chat, core::Event::Usage{1, 1, 0, 0, 1, 1}));
  EXPECT_EQ(quiet.response().last_seq, 0u);
  auto seq = quiet.append(chat, core::Event::AssistantText{"x"});
  ASSERT_TRUE(seq);
  EXPECT_EQ(quiet.response().first_seq, static_cast<std::uint64_t>(*seq));
  EXPECT_EQ(quiet.response().last_seq, static_cast<std::uint64_t>(*seq));
}

}  // namespace
}  // namespace bramble::turn
