// The running-turns registry: Stops that reach their turn, early Stops, and the approved calls
// a stopped turn leaves behind.
#include "bramble/core/running_turns.hpp"

#include "bramble/core/projection.hpp"
#include "loop_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace bramble::core::testing {
namespace {

using Instant = std::chrono::steady_clock::time_point;

// Each test gets a registry whose clock is the lambda reading now_, so time passes only when a
// test adds to now_.
class RunningTurnsTest : public ::testing::Test {
 protected:
  Instant now_ = Instant{} + std::chrono::hours(10);
  // The lambda captures this and runs on each use, so later changes to now_ reach the registry.
  RunningTurns turns_{[this] { return now_; }};
};

TEST_F(RunningTurnsTest, CancelStopsTheRunningTurnAndKeepsNoEarlyCancel) {
  Registered turn = turns_.register_turn("t1");
  EXPECT_TRUE(turns_.is_running("t1"));
  EXPECT_FALSE(turn.stopped());
  // A cancel for an id that is already running goes straight to its token and is not stored for
  // later, hence the count of 0.
  turns_.cancel("t1");
  EXPECT_TRUE(turn.token().stop_requested());
  EXPECT_EQ(turns_.early_cancel_count(), 0u);
}

TEST_F(RunningTurnsTest, EarlyCancelsLiveFor120Seconds) {
  struct Case {
    std::chrono::seconds wait;
    bool stopped;
  };
  // now_ is never rewound, so the waits add up across cases, but each case stores its early cancel
  // at its own start, so only that case's wait counts. 119 s still stops the new turn and 120 s
  // does not, so an early cancel lasts strictly less than 120 s.
  for (auto [wait, stopped] : {Case{std::chrono::seconds(0), true}, Case{std::chrono::seconds(119), true},
                               Case{std::chrono::seconds(120), false}}) {
    SCOPED_TRACE(wait.count());
    turns_.cancel("t");
    now_ += wait;
    // The previous iteration's guard was destroyed at the end of that iteration, so "t" is not
    // running here and the cancel above was stored as an early one.
    Registered turn = turns_.register_turn("t");
    EXPECT_EQ(turn.stopped(), stopped);
    EXPECT_FALSE(turns_.has_early_cancel("t"));  // taken (or dropped) either way
  }
}

TEST_F(RunningTurnsTest, EarlyCancelsAreBoundedAndKeepTheLatestInstant) {
  // 257 distinct ids, 10 ms apart, against a cap of 256: the oldest, id0, is the one dropped.
  for (int i = 0; i < 257; ++i) {
    turns_.cancel("id" + std::to_string(i));
    now_ += std::chrono::milliseconds(10);
  }
  EXPECT_EQ(turns_.early_cancel_count(), 256u);
  EXPECT_FALSE(turns_.has_early_cancel("id0"));
  EXPECT_TRUE(turns_.has_early_cancel("id256"));

  // Old entries are pruned on the next early cancel.
  now_ += std::chrono::seconds(120);
  // The newest entry, id256, is now 120.01 s old, so this cancel prunes every earlier entry before
  // it adds its own.
  turns_.cancel("again");
  now_ += std::chrono::seconds(100);
  // Only 100 s after the first "again", so nothing is pruned; the count of 1 shows that a repeated
  // id replaces its entry rather than adding one.
  turns_.cancel("again");
  EXPECT_EQ(turns_.early_cancel_count(), 1u);
  now_ += std::chrono::seconds(50);  // 150 s after the first, 50 s after the second
  // Still stopped at 150 s, so the replaced entry carries the later instant.
  EXPECT_TRUE(turns_.register_turn("again").stopped());
}

TEST_F(RunningTurnsTest, AReplacedRegistrationSurvivesTheOlderGuard) {
  std::optional<Registered> older(turns_.register_turn("t"));
  Registered newer = turns_.register_turn("t");
  // Dropping the older guard for the same id leaves the newer registration in place.
  older.reset();
  EXPECT_TRUE(turns_.is_running("t"));
  turns_.cancel("t");
  EXPECT_TRUE(newer.stopped());
}

TEST_F(RunningTurnsTest, OneChatTakesOneTurnAtATime) {
  auto store = std::make_shared<testing::TestStore>(nullptr);
  Uuid chat = Uuid::random();
  std::optional<Registered> first(turns_.register_turn("a"));
  // Attaching binds the turn to one chat in the store; a second turn on the same chat is refused
  // while the first guard lives.
  ASSERT_TRUE(first->attach(store, chat));
  Registered second = turns_.register_turn("b");
  auto refused = second.attach(store, chat);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "A reply is still being written in this chat. Wait for it to finish, or press Stop, then try again.");
  // The refused turn can still attach to a different chat.
  EXPECT_TRUE(second.attach(store, Uuid::random()));
  // Destroying the first guard frees the chat for the third turn.
  first.reset();
  Registered third = turns_.register_turn("c");
  EXPECT_TRUE(third.attach(store, chat));
}

class CloseApprovedCallsTest : public LoopTest {
 protected:
  // Records a send_mail approval request followed by its resolution, approved or refused.
  void approve(const std::string& id, bool approved) {
    record(Event::ApprovalRequested{id, "send_mail", "Send", std::nullopt, "", {}, std::nullopt, json::object(), false});
    record(Event::ApprovalResolved{id, approved, "desktop-user", std::nullopt, std::nullopt});
  }
};

// Of four calls, only approved ones that have no result yet get one when the stopped turn's guard
// is destroyed.
TEST_F(CloseApprovedCallsTest, AStoppedTurnClosesItsApprovedCallsOnce) {
  approve("started", true);
  record(Event::ExecutionStarted{"started"});
  approve("refused", false);
  approve("waiting", true);
  approve("done", true);
  record(Event::ToolResult{"done", true, json{{"sent", true}}, {}});
  std::int64_t before = last_seq();
  // Default-constructed, unlike the fixture above, so no test clock is involved.
  RunningTurns turns;
  {
    Registered turn = turns.register_turn("t");
    ASSERT_TRUE(turn.attach(store_, session_.id));
    turns.cancel("t");
  }
  // The results are read only after the block has closed, so destroying the guard is what wrote
  // them.
  auto results = events_of<Event::ToolResult>(before);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].id, "started");
  // A call that had started may have run, so its result says the outcome is unknown; "refused"
  // gets no result and "done" already had one.
  EXPECT_EQ(results[0].content, unknown_outcome("Check whether it happened before you ask for it again."));
  EXPECT_EQ(results[1].id, "waiting");
  EXPECT_EQ(results[1].content,
            (json{{"error", "Cancelled: the user pressed Stop before this approved call ran. It did not run."}}));
  EXPECT_FALSE(results[1].ok);

  before = last_seq();
  // Called again on the same session, it finds nothing to close and writes no event.
  ASSERT_TRUE(close_approved_calls(*store_, session_.id));
  EXPECT_EQ(last_seq(), before);
}

TEST_F(CloseApprovedCallsTest, ATurnThatWasNotStoppedClosesNothing) {
  approve("waiting", true);
  std::int64_t before = last_seq();
  RunningTurns turns;
  {
    Registered turn = turns.register_turn("t");
    ASSERT_TRUE(turn.attach(store_, session_.id));
  }
  // With no cancel, destroying the guard leaves the waiting approved call open.
  EXPECT_EQ(last_seq(), before);
}

}  // namespace
}  // namespace bramble::core::testing
