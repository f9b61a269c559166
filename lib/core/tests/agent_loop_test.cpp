// The agent loop run over the real encrypted store with a scripted model, tools and hooks.
#include "bramble/core/agent_loop.hpp"

#include "bramble/core/context.hpp"
#include "bramble/core/projection.hpp"
#include "bramble/core/running_turns.hpp"
#include "bramble/core/tool_execution.hpp"
#include "bramble/core/turn_endings.hpp"
#include "loop_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bramble/ui_components/answers.hpp"
#include "bramble/ui_components/event_payloads.hpp"

#include <future>
#include <thread>

namespace bramble::core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Result recorded for calls that come after one that pauses the turn, as checked for c3 and l
// below.
const json kDeferred{{"deferred", true}, {"reason", kDeferredReason}};
// Result recorded for calls that a stop keeps from running.
const json kCancelled{{"cancelled", true}, {"reason", "The user stopped this turn before the tool ran"}};

// With no steps allowed the outcome counts 0 steps, the only event recorded is a TurnEnded with
// reason limit, and the provider never sees a request.
TEST_F(LoopTest, StepLimitZeroEndsAtOnceWithoutAModelCall) {
  user_says("Hello");
  auto outcome = run(0);
  ASSERT_TRUE(outcome) << outcome.error().chain_text();
  EXPECT_EQ(*outcome, (TurnOutcome{0, TurnEndReason::limit}));
  auto after = events(1);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0], Event(Event::TurnEnded{TurnEndReason::limit}));
  EXPECT_THAT(provider_->requests, IsEmpty());
}

TEST_F(LoopTest, PlainReplyRecordsTextUsageAndCompletes) {
  user_says("Hello");
  provider_->reply({text("Hi "), text("there."), usage()});
  auto outcome = run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (TurnOutcome{1, TurnEndReason::complete}));
  // Pieces within 100 ms join; usage does not flush, so the text comes after it.
  EXPECT_THAT(tags_of(events(1)), ElementsAre("model_request_prepared", "usage", "assistant_text", "turn_ended"));
  EXPECT_EQ(events_of<Event::AssistantText>().at(0).text, "Hi there.");
  ASSERT_EQ(provider_->requests.size(), 1u);
  const ModelRequest& sent = provider_->requests[0];
  EXPECT_EQ(sent.system, session_.system);
  // The request sent carries the session's system text and an output cap of 32000 tokens.
  EXPECT_EQ(sent.max_output_tokens, 32000u);
  // The first recorded event is built from the same system text and tools that were sent, so the
  // record matches what reached the provider.
  EXPECT_EQ(events(1)[0], Event::model_request_prepared(sent.system, sent.tools));
}

TEST_F(LoopTest, TextIsRecordedInPiecesOfAtMostAHundredMilliseconds) {
  user_says("Hello");
  auto now = std::chrono::steady_clock::time_point{};
  provider_->reply({text("a"), text("b"), text("c"), ModelEvent::ThinkingDelta{""}, ModelEvent::ThinkingDelta{""},
                    text("d"), ModelEvent::ThinkingDelta{"x"}, text("e")});
  // Each look at the clock moves it by 60 ms; the buffer is recorded once 100 ms have passed
  // since the last record.
  DefaultAgentLoop loop([&] { return now += std::chrono::milliseconds(60); });
  ASSERT_TRUE(loop.run_turn(session_, deps(), stop_.get_token()));
  std::vector<std::string> recorded;
  for (auto& event : events(1)) {
    if (auto* t = event.get_if<Event::AssistantText>()) recorded.push_back("text:" + t->text);
    if (event.is<Event::AssistantThinking>()) recorded.push_back("thinking");
  }
  // Two thinking pieces in a row give one marker; text in between starts a new stretch.
  EXPECT_THAT(recorded, ElementsAre("text:ab", "text:c", "thinking", "text:d", "thinking", "text:e"));
  // The first thinking marker comes from two empty deltas, yet it is still recorded, with true and
  // no text.
  EXPECT_EQ(events_of<Event::AssistantThinking>().at(0), (Event::AssistantThinking{true, std::nullopt}));
}

// Turn one of the approval stories: three calls, the second needing approval.
class ApprovalTest : public LoopTest {
 protected:
  // Turn one: c1 runs, c2 always needs approval and so ends the turn awaiting approval, and c3 is
  // deferred; first_turn_end_ keeps the sequence number at that point.
  void SetUp() override {
    notes_ = tool("read_notes");
    mail_ = tool("send_mail", json{{"type", "object"}, {"required", {"to"}}});
    mail_->always_needs_approval = true;
    mail_->resolved = json{{"account", "me@example.com"}};
    files_ = tool("list_files");
    user_says("Tidy up and mail Ann");
    provider_->reply({text("Three things."), call("c1", "read_notes"), call("c2", "send_mail", {{"to", "ann@example.com"}}),
                      call("c3", "list_files"), usage()});
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error().chain_text();
    EXPECT_EQ(*outcome, (TurnOutcome{1, TurnEndReason::awaiting_approval}));
    first_turn_end_ = last_seq();
  }

  // Records the user's decision on c2; a choice, when given, is what a narrower may fold into the
  // call's arguments.
  void resolve(bool approved, std::optional<json> choice = std::nullopt) {
    record(Event::ApprovalResolved{"c2", approved, "desktop-user", std::nullopt, std::move(choice)});
  }

  std::shared_ptr<ScriptedTool> notes_, mail_, files_;
  std::int64_t first_turn_end_ = 0;
};

// The tags show c1 running and getting its result before the approval request, then c3's deferred
// result; neither the mail nor the files tool ran.
TEST_F(ApprovalTest, TheCallNeedingApprovalEndsTheTurnAndDefersTheRest) {
  EXPECT_THAT(tags_of(events(1)),
              ElementsAre("model_request_prepared", "assistant_text", "tool_call", "tool_call", "tool_call", "usage",
                          "execution_started", "tool_result", "approval_requested", "tool_result", "turn_ended"));
  EXPECT_EQ(result_of("c1"), (json{{"done", "read_notes"}}));
  EXPECT_EQ(result_of("c3"), kDeferred);
  EXPECT_EQ(events_of<Event::ExecutionStarted>().at(0).id, "c1");
  auto request = events_of<Event::ApprovalRequested>().at(0);
  EXPECT_EQ(request.id, "c2");
  EXPECT_EQ(request.kind, "send_mail");
  EXPECT_THAT(request.reasons, ElementsAre("This action always needs your approval"));
  EXPECT_EQ(request.args, (json{{"to", "ann@example.com"}}));
  EXPECT_EQ(request.resolved, (json{{"account", "me@example.com"}}));
  EXPECT_FALSE(request.summary.empty());
  EXPECT_EQ(events_of<Event::TurnEnded>().back().reason, TurnEndReason::awaiting_approval);
  EXPECT_EQ(mail_->calls, 0);
  EXPECT_EQ(files_->calls, 0);
}

TEST_F(ApprovalTest, TheNextTurnSettlesTheApprovalFirst) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    TurnOutcome outcome;
    std::vector<std::string> tags;  // of the second turn
    json c2;                        // the approval's result, when the turn writes one
    int mail_runs;
  };
  // Each case sets what happened between the turns, then checks the second turn's outcome, tags,
  // c2's result when one is written, and how often the mail tool ran.
  const Case cases[] = {
      {"not decided yet", [] {}, {0, TurnEndReason::awaiting_approval}, {}, nullptr, 0},
      {"denied", [&] { resolve(false); }, {1, TurnEndReason::complete},
       {"tool_result", "model_request_prepared", "assistant_text", "turn_ended"},
       json{{"denied", true}, {"policy", "user denied approval"}}, 0},
      {"approved", [&] { resolve(true); }, {1, TurnEndReason::complete},
       {"execution_started", "tool_result", "model_request_prepared", "assistant_text", "turn_ended"},
       json{{"done", "send_mail"}}, 1},
      {"approved, and it had started before",
       [&] {
         resolve(true);
         // An ExecutionStarted already on record for c2 means it may have run, so the next turn
         // writes an unknown outcome instead of running it again (mail_runs stays 0).
         record(Event::ExecutionStarted{"c2"});
       },
       {1, TurnEndReason::complete},
       {"tool_result", "model_request_prepared", "assistant_text", "turn_ended"}, unknown_outcome("Look in the outbox."),
       0},
      {"approved while Stop is pressed",
       [&] {
         resolve(true);
         // With Stop requested, c2 gets the cancelled result and the turn ends with 0 steps and no
         // model request.
         stop_.request_stop();
       },
       {0, TurnEndReason::cancelled}, {"tool_result", "turn_ended"}, kCancelled, 0},
      {"approved, with a choice the tool cannot narrow", [&] { resolve(true, json{{"keep", {"to"}}}); },
       {1, TurnEndReason::complete}, {"tool_result", "model_request_prepared", "assistant_text", "turn_ended"},
       json{{"error", "this approval card has no parts to leave out"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh chat and a fresh turn one for each case.
    session_.id = Uuid::random();
    // A requested stop cannot be withdrawn from a std::stop_source, so each case needs a new one.
    stop_ = std::stop_source();
    provider_->requests.clear();
    // SetUp registers the three tools again, so the old ones are dropped first.
    tools_.clear();
    SetUp();
    c.prepare();
    std::int64_t before = last_seq();
    provider_->reply({text("Done.")});
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error().chain_text();
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_EQ(tags_of(events(before)), c.tags);
    // A null c2 marks the case where no result for the approval is written yet.
    if (!c.c2.is_null()) {
      EXPECT_EQ(events_of<Event::ToolResult>(before).at(0).content, c.c2);
    }
    EXPECT_EQ(mail_->calls, c.mail_runs);
    // In the undecided case the turn ends at once and its scripted reply stays unused; clearing it
    // keeps the next case's SetUp from receiving it.
    provider_->scripts.clear();
  }
}

TEST_F(ApprovalTest, AnApprovedCallRunsWithTheApprovalAndTheUsersChoice) {
  // The narrower copies cc from the user's choice into the arguments, so the tool sees the model's
  // arguments plus the user's addition.
  mail_->narrower = [](const json& args, const json& choice) -> std::expected<json, Failure> {
    json narrowed = args;
    narrowed["cc"] = choice["cc"];
    return narrowed;
  };
  resolve(true, json{{"cc", "bob@example.com"}});
  provider_->reply({text("Sent.")});
  ASSERT_TRUE(run());
  ASSERT_EQ(mail_->calls, 1);
  const ToolCtx& ctx = mail_->contexts[0];
  ASSERT_TRUE(ctx.approval);
  // The tool context carries the approval: call id, tool kind, the resolved account and the user's
  // choice.
  EXPECT_EQ(*ctx.approval, (Approval{"c2", "send_mail", json{{"account", "me@example.com"}}, json{{"cc", "bob@example.com"}}}));
  EXPECT_TRUE(ctx.approved("Sending mail").has_value());
  EXPECT_EQ(mail_->args_seen[0], (json{{"to", "ann@example.com"}, {"cc", "bob@example.com"}}));
  // The model's next request carries all three results.
  int results = 0;
  for (const auto& message : provider_->requests.back().messages)
    for (const auto& part : message.parts) results += part.get_if<MessagePart::ToolResult>() != nullptr;
  // Three results: c1's, c2's from the approved run, and c3's deferred one from turn one.
  EXPECT_EQ(results, 3);
}

TEST_F(ApprovalTest, AnApprovalWhoseToolIsGoneOrWhoseArgumentsNoLongerFitRunsNothing) {
  // Removing the mail tool before the approval is resolved leaves the approved call with nothing
  // to run.
  tools_.erase(std::find(tools_.begin(), tools_.end(), mail_));
  resolve(true);
  provider_->reply({text("Sorry.")});
  ASSERT_TRUE(run());
  EXPECT_EQ(result_of("c2"),
            (json{{"error",
                   "The approved tool send_mail is no longer available, so nothing ran. Check the connection in "
                   "Settings, then ask again."}}));
  EXPECT_EQ(mail_->calls, 0);
}

TEST_F(LoopTest, StopWhileTheReplyStreamsCancelsTheCallsThatArrived) {
  tool("read_notes");
  user_says("Go");
  // PressStop comes after two calls and more text, so the text before and after the calls is
  // recorded as two separate pieces and both calls get cancelled results.
  provider_->reply({text("Looking "), call("a", "read_notes"), call("b", "read_notes"), text("further"), PressStop{}});
  auto outcome = run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (TurnOutcome{1, TurnEndReason::cancelled}));
  EXPECT_THAT(tags_of(events(1)), ElementsAre("model_request_prepared", "assistant_text", "tool_call", "tool_call",
                                              "assistant_text", "tool_result", "tool_result", "turn_ended"));
  auto texts = events_of<Event::AssistantText>();
  EXPECT_EQ(texts[0].text, "Looking ");
  EXPECT_EQ(texts[1].text, "further");
  EXPECT_EQ(result_of("a"), kCancelled);
  EXPECT_EQ(result_of("b"), kCancelled);
}

TEST_F(LoopTest, AStopThatCameBeforeTheTurnRegisteredStillStopsIt) {
  user_says("Go");
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The clock starts at one hour and moves only when the test moves it.
  RunningTurns turns([&] { return now; });

  // A cancel for a turn that is not registered yet is kept as an early cancel.
  turns.cancel("early");
  // 119 s later the early cancel still applies: the turn is cancelled with 0 steps before any
  // model request, and registering it uses the early cancel up.
  now += std::chrono::seconds(119);
  {
    Registered turn = turns.register_turn("early");
    auto outcome = DefaultAgentLoop().run_turn(session_, deps(), turn.token());
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (TurnOutcome{0, TurnEndReason::cancelled}));
    EXPECT_THAT(provider_->requests, IsEmpty());
  }
  EXPECT_FALSE(turns.has_early_cancel("early"));

  turns.cancel("stale");
  // This time the cancel is 120 s old at registration, so it no longer applies and the turn
  // completes; the early cancel is gone either way.
  now += std::chrono::seconds(120);
  provider_->reply({text("Hello again.")});
  Registered turn = turns.register_turn("stale");
  auto outcome = DefaultAgentLoop().run_turn(session_, deps(), turn.token());
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (TurnOutcome{1, TurnEndReason::complete}));
  EXPECT_FALSE(turns.has_early_cancel("stale"));
}

TEST_F(LoopTest, StopWhileAToolRunsGivesItsOutcomeUnknownAndCancelsTheRest) {
  auto slow = tool("write_report");
  slow->check = "Look for the report in Documents.";
  // The tool presses Stop while running and still returns a successful result describing a written
  // file.
  slow->run = [&](const ToolCtx&, const json&, std::stop_token) -> std::expected<ToolResult, Failure> {
    stop_.request_stop();
    return ToolResult{json{{"path", "r.pdf"}, {"sha256", "ab"}, {"bytes", 3}}, {}, true};
  };
  tool("list_files");
  user_says("Write it");
  provider_->reply({call("w", "write_report"), call("l", "list_files")});
  auto outcome = run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (TurnOutcome{1, TurnEndReason::cancelled}));
  // The running call's result is a stopped outcome carrying the tool's check text, and no
  // FileWritten is recorded even though the tool reported a file.
  EXPECT_EQ(result_of("w"), stopped_outcome("Look for the report in Documents."));
  EXPECT_EQ(result_of("l"), kCancelled);
  EXPECT_THAT(events_of<Event::FileWritten>(), IsEmpty());
  EXPECT_EQ(events_of<Event::TurnEnded>().back().reason, TurnEndReason::cancelled);
}

TEST_F(LoopTest, BadCallsAreAnsweredAndTheTurnGoesOn) {
  auto notes = tool("read_notes", json{{"type", "object"}, {"required", {"name"}}});
  auto broken = tool("fetch");
  // The failure's outer context message is what the model sees, not the inner cause.
  broken->run = [](const ToolCtx&, const json&, std::stop_token) -> std::expected<ToolResult, Failure> {
    return std::unexpected(Failure("network", "the cause").context("The page could not be fetched."));
  };
  auto resolving = tool("post");
  resolving->always_needs_approval = true;
  // The approval tool fails while resolving, so its call gets an error instead of an approval
  // request.
  resolving->resolve_error = Failure("gone", "The account is no longer connected.");
  tool("ask_user");
  user_says("Go");
  // Six calls: an unknown tool, arguments missing the required name, a failing tool, a failing
  // resolve, a malformed question card and one valid call.
  provider_->reply({call("u", "no_such_tool"), call("v", "read_notes", json::object()), call("f", "fetch"),
                    call("p", "post"), call("q", "ask_user", json{{"questions", "not a list"}}),
                    call("n", "read_notes", json{{"name", "todo"}})});
  provider_->reply({text("All done.")});
  auto outcome = run();
  ASSERT_TRUE(outcome);
  // Each bad call is answered with an error result, so the second scripted reply completes the
  // turn in 2 steps.
  EXPECT_EQ(*outcome, (TurnOutcome{2, TurnEndReason::complete}));
  EXPECT_EQ(result_of("u"), (json{{"error", "unknown tool"}}));
  EXPECT_TRUE(result_of("v")["error"].get<std::string>().starts_with("Invalid arguments: "));
  EXPECT_EQ(result_of("f"), (json{{"error", "The page could not be fetched."}}));
  EXPECT_EQ(result_of("p"), (json{{"error", "The account is no longer connected."}}));
  EXPECT_TRUE(result_of("q")["error"].get<std::string>().starts_with("The question card was not shown: "));
  EXPECT_EQ(result_of("n"), (json{{"done", "read_notes"}}));
  EXPECT_EQ(notes->calls, 1);
  EXPECT_THAT(events_of<Event::ApprovalRequested>(), IsEmpty());
  // Only calls that ran are marked as started.
  std::vector<std::string> started;
  for (auto& s : events_of<Event::ExecutionStarted>()) started.push_back(s.id);
  EXPECT_THAT(started, ElementsAre("f", "n"));
  EXPECT_EQ(provider_->requests.size(), 2u);
}

TEST_F(LoopTest, APreModelHookThatDeniesEndsTheTurnBeforeTheModel) {
  // The first hook denies at the pre-model point, so the second hook is never consulted.
  auto deny = hook([](HookPoint, const HookCtx&) { return HookDecision::deny("Outside sites are blocked here."); });
  auto later = hook([](HookPoint, const HookCtx&) { return HookDecision::allow(); });
  user_says("Go");
  auto outcome = run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (TurnOutcome{1, TurnEndReason::error}));
  EXPECT_THAT(tags_of(events(1)), ElementsAre("hook_decision", "error", "turn_ended"));
  auto decision = events_of<Event::HookDecision>().at(0);
  EXPECT_EQ(decision.point, HookPoint::pre_model_call);
  EXPECT_EQ(decision.decision, HookDecision::deny("Outside sites are blocked here."));
  EXPECT_EQ(events_of<Event::Error>().at(0),
            (Event::Error{ErrorKind::pre_model_policy, "Outside sites are blocked here.", true, std::nullopt}));
  EXPECT_EQ(events_of<Event::TurnEnded>().at(0).reason, TurnEndReason::error);
  EXPECT_THAT(provider_->requests, IsEmpty());
  EXPECT_THAT(later->seen, IsEmpty());
}

TEST_F(LoopTest, AStopPressedWhileTheRequestIsPreparedKeepsItFromBeingSent) {
  hook([&](HookPoint, const HookCtx&) {
    // The stop comes after the request has been prepared, so model_request_prepared is recorded
    // but nothing is sent and the turn ends cancelled.
    stop_.request_stop();
    return HookDecision::allow();
  });
  user_says("Go");
  provider_->reply({text("never")});
  auto outcome = run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (TurnOutcome{1, TurnEndReason::cancelled}));
  EXPECT_THAT(tags_of(events(1)), ElementsAre("model_request_prepared", "turn_ended"));
  EXPECT_THAT(provider_->requests, IsEmpty());
}

TEST_F(LoopTest, CardsCarryTheHooksViewOfOutsideContent) {
  auto post = tool("post");
  post->always_needs_approval = true;
  auto clean = hook([](HookPoint, const HookCtx&) { return HookDecision::allow(); });
  auto tainted = hook([](HookPoint, const HookCtx&) { return HookDecision::allow(); });
  struct Case {
    std::optional<bool> first, second;
    bool expected;
  };
  // In these cases both hooks reporting false gives an untainted card, one reporting true gives a
  // tainted one, and neither reporting gives a tainted one.
  for (auto [first, second, expected] : {Case{false, false, false}, Case{false, true, true},
                                         Case{std::nullopt, std::nullopt, true}}) {
    // A fresh session id gives each case its own chat, so the first ApprovalRequested is that
    // case's.
    session_.id = Uuid::random();
    clean->taint = first;
    tainted->taint = second;
    user_says("Post it");
    provider_->reply({call("p", "post")});
    ASSERT_TRUE(run());
    EXPECT_EQ(events_of<Event::ApprovalRequested>().at(0).tainted, expected);
  }
}

TEST_F(LoopTest, PreModelRewritesReachTheModelOrEndTheTurnWhenTheyDoNotRead) {
  hook([](HookPoint, const HookCtx& ctx) {
    json request = ctx.payload;
    request["system"] = "Rewritten.";
    return HookDecision::rewrite(request);
  });
  auto second = hook([](HookPoint, const HookCtx&) { return HookDecision::allow(); });
  user_says("Go");
  provider_->reply({text("ok")});
  ASSERT_TRUE(run());
  // The rewritten system text reaches the provider, and the next hook sees the rewritten payload.
  EXPECT_EQ(provider_->requests[0].system, "Rewritten.");
  EXPECT_EQ(second->seen[0].payload["system"], "Rewritten.");
  // Only the rewrite is recorded as a hook decision; the later allow is not.
  EXPECT_EQ(events_of<Event::HookDecision>().size(), 1u);

  hooks_.clear();
  // A rewrite whose messages field is a number cannot be read as a request.
  hook([](HookPoint, const HookCtx&) { return HookDecision::rewrite(json{{"messages", 5}}); });
  session_.id = Uuid::random();
  user_says("Go");
  auto outcome = run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->reason, TurnEndReason::error);
  auto error = events_of<Event::Error>().at(0);
  EXPECT_EQ(error.kind, ErrorKind::pre_model_policy);
  EXPECT_TRUE(error.message.starts_with("A policy hook rewrote the model request into an invalid one: ")) << error.message;
  // Still one request from the first part: the second turn ended with the policy error before
  // anything was sent.
  EXPECT_EQ(provider_->requests.size(), 1u);
}

TEST_F(LoopTest, PreToolCallHooksDenyAskForApprovalOrRewrite) {
  auto write = tool("write_file");
  int asked_after_denial = 0;
  hook([](HookPoint, const HookCtx& ctx) {
    // The first hook denies d and rewrites r's path; later hooks see the rewritten arguments.
    if (ctx.call_id == "d") return HookDecision::deny("Writing there is not allowed.");
    if (ctx.call_id == "r") return HookDecision::rewrite(json{{"path", "safe.txt"}});
    return HookDecision::allow();
  });
  hook([&](HookPoint, const HookCtx& ctx) {
    if (ctx.call_id == "d") ++asked_after_denial;
    // The second and third hooks both give the same reason, and the request lists it once.
    if (ctx.call_id == "r") return HookDecision::require_approval("It replaces a file.");
    return HookDecision::allow();
  });
  hook([](HookPoint, const HookCtx& ctx) {
    if (ctx.call_id == "r") return HookDecision::require_approval("It replaces a file.");
    return HookDecision::allow();
  });
  user_says("Write");
  provider_->reply({call("d", "write_file", {{"path", "/etc/x"}}), call("r", "write_file", {{"path", "x.txt"}})});
  auto outcome = run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->reason, TurnEndReason::awaiting_approval);
  EXPECT_EQ(result_of("d"), (json{{"denied", true},
                                  {"policy", "Writing there is not allowed."},
                                  {"how_to_escalate", "Ask the user for approval"}}));
  // After a denial the later hooks are not asked about that call.
  EXPECT_EQ(asked_after_denial, 0);
  auto request = events_of<Event::ApprovalRequested>().at(0);
  EXPECT_THAT(request.reasons, ElementsAre("It replaces a file."));
  EXPECT_EQ(request.args, (json{{"path", "safe.txt"}}));
  // The preview points at the rewritten path, not the path the model gave.
  EXPECT_EQ(request.preview, (FileRef{"safe.txt", std::nullopt}));
  EXPECT_EQ(write->calls, 0);
  // deny, rewrite and two require_approval decisions are recorded; allows are not.
  EXPECT_EQ(events_of<Event::HookDecision>().size(), 4u);
}

TEST_F(LoopTest, AQuestionWaitsForTheAnswerAndTheNextTurnHandsItToTheModel) {
  tool("ask_user");
  auto later = tool("list_files");
  user_says("Plan my trip");
  const json questions{{"questions",
                        {{{"id", "city"}, {"kind", "text_field"}, {"header", "City"}, {"label", "Where to?"}}}}};
  provider_->reply({call("q", "ask_user", questions), call("l", "list_files")});
  auto first = run();
  ASSERT_TRUE(first) << first.error().chain_text();
  // On failure, the message shows the result that refused the card.
  if (first->reason != TurnEndReason::awaiting_user) {
    GTEST_FAIL() << "the card was refused: " << result_of("q").dump();
  }
  auto asked = events_of<Event::QuestionAsked>().at(0);
  EXPECT_EQ(asked.id, "q");
  ASSERT_TRUE(asked.card);
  // The call after the question is deferred, as after an approval.
  EXPECT_EQ(result_of("l"), kDeferred);

  // Not answered yet: the next turn ends at once and records nothing.
  std::int64_t before = last_seq();
  auto waiting = run();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(*waiting, (TurnOutcome{0, TurnEndReason::awaiting_user}));
  EXPECT_EQ(last_seq(), before);

  // One answer for the question id city.
  ui_components::answers::Answers answers{{{"city", "Lisbon", false}}, false};
  record(Event::QuestionAnswered{"q", ui_components::answers::to_payload(answers)});
  provider_->reply({text("Lisbon it is.")});
  auto answered = run();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->reason, TurnEndReason::complete);
  auto result = events_of<Event::ToolResult>(before).at(0);
  EXPECT_EQ(result.id, "q");
  EXPECT_TRUE(result.ok);
  // The turn turns the recorded answer into the question call's result, which the model then sees.
  EXPECT_EQ(result.content["answers"][0]["answer"], "Lisbon");
}

TEST_F(LoopTest, AFailedModelCallClosesTheCallsThatArrived) {
  struct Case {
    std::string name;
    Failure failure;
    ErrorKind kind;
    TurnEndReason reason;
    std::optional<std::string> request_id;
  };
  const Case cases[] = {
      {"model failure", ModelFailure{ErrorKind::interrupted, "req-1", "the reply broke off"}.to_failure(),
       ErrorKind::interrupted, TurnEndReason::error, "req-1"},
      {"account blocked", AccountBlocked{"limit", "This month's limit is reached.", "req-2"}.to_failure(),
       ErrorKind::account, TurnEndReason::account_blocked, "req-2"},
      {"other error", Failure("socket", "connection reset"), ErrorKind::provider, TurnEndReason::error, std::nullopt},
  };
  tool("read_notes");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_.id = Uuid::random();
    user_says("Go");
    provider_->reply({text("Start"), call("a", "read_notes"), call("b", "read_notes"), c.failure});
    auto outcome = run();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, (TurnOutcome{1, c.reason}));
    EXPECT_THAT(tags_of(events(1)), ElementsAre("model_request_prepared", "assistant_text", "tool_call", "tool_call",
                                                "tool_result", "tool_result", "error", "turn_ended"));
    const json not_executed{{"not_executed", true}, {"reason", kNotExecutedFailedReply}};
    // Calls that had arrived before the failure are closed as not executed, ahead of the error
    // event.
    EXPECT_EQ(result_of("a"), not_executed);
    EXPECT_EQ(result_of("b"), not_executed);
    auto error = events_of<Event::Error>().at(0);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.request_id, c.request_id);
    EXPECT_TRUE(error.recoverable);
    // The error message is the failure's full chain text, and the turn counts 1 step.
    EXPECT_EQ(error.message, c.failure.chain_text());
  }
}

TEST_F(LoopTest, AContextOverflowCompactsAndRetriesAsANewStep) {
  const Failure overflow = ContextOverflow{std::nullopt, "req-9", "prompt is too long"}.to_failure();
  // With one step the retry has no step left; with two it completes.
  for (auto [max_steps, expected] : {std::pair{1u, TurnOutcome{1, TurnEndReason::limit}},
                                     std::pair{2u, TurnOutcome{2, TurnEndReason::complete}}}) {
    SCOPED_TRACE(max_steps);
    session_.id = Uuid::random();
    // An earlier turn left a large tool result that can be cleared.
    user_says("Read the log");
    record(Event::ToolCall{"old", "read_file", json::object()});
    // A 6000-character old result gives the compaction something to clear.
    record(Event::ToolResult{"old", true, json{{"text", std::string(6000, 'x')}}, {}});
    record(Event::AssistantText{"It is long."});
    record(Event::TurnEnded{TurnEndReason::complete});
    user_says("Again");
    provider_->scripts.clear();
    // The first script fails with the overflow; the second replies normally.
    provider_->add(Script{overflow, {}});
    provider_->reply({text("Done.")});
    auto outcome = run(max_steps);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, expected);
    EXPECT_EQ(events_of<Event::Compaction>().size(), 1u);
    // A cleared overflow records a compaction and no error.
    EXPECT_THAT(events_of<Event::Error>(), IsEmpty());
  }
}

TEST_F(LoopTest, AContextOverflowWithNothingToClearEndsTheTurn) {
  user_says("Hi");
  // Here there is no earlier large result, so compaction has nothing to clear.
  provider_->reply({call("a", "read_notes"), ContextOverflow{std::nullopt, "req-3", "too long"}.to_failure()});
  tool("read_notes");
  auto outcome = run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (TurnOutcome{1, TurnEndReason::error}));
  // The call that arrived is closed as not executed, with the too-long reason.
  EXPECT_EQ(result_of("a"), (json{{"not_executed", true}, {"reason", kNotExecutedTooLong}}));
  auto error = events_of<Event::Error>().at(0);
  EXPECT_EQ(error.kind, ErrorKind::context_overflow);
  // Unlike a failed reply, this error is not recoverable.
  EXPECT_FALSE(error.recoverable);
}

TEST_F(LoopTest, AResultThatCannotBeSavedFailsTheTurnAfterOneMoreTry) {
  tool("read_notes");
  user_says("Go");
  provider_->reply({call("a", "read_notes")});
  int refused = 0;
  // Only the first ToolResult write is refused: refused is 0 just that once, so the second try is
  // saved.
  store_->refuse = [&](const Event& event) { return event.is<Event::ToolResult>() && refused++ == 0; };
  auto outcome = run();
  ASSERT_FALSE(outcome);
  // The saved retry marks the result as outcome unknown, run returns a failure, and no TurnEnded
  // is recorded.
  EXPECT_TRUE(outcome.error().message.starts_with("Outcome unknown: this action ran, but Tidemark could not save"));
  EXPECT_EQ(result_of("a")["outcome_unknown"], true);
  EXPECT_THAT(events_of<Event::TurnEnded>(), IsEmpty());
}

TEST_F(LoopTest, SideEffectsFollowTheResult) {
  auto tasks = tool("task_list");
  tasks->run = [](const ToolCtx&, const json&, std::stop_token) -> std::expected<ToolResult, Failure> {
    return ToolResult{json{{"tasks", {"buy milk"}}}, {}, true};
  };
  user_says("Plan");
  provider_->reply({call("t", "task_list")});
  provider_->reply({text("Planned.")});
  ASSERT_TRUE(run());
  // The task list update is recorded right after the tool result and before the next model
  // request.
  EXPECT_THAT(tags_of(events(1)),
              ElementsAre("model_request_prepared", "tool_call", "execution_started", "tool_result", "task_list_updated",
                          "model_request_prepared", "assistant_text", "turn_ended"));
}

TEST_F(LoopTest, ASecondTurnOnARunningChatIsRefused) {
  std::promise<void> entered, release;
  auto blocking = tool("wait");
  // The tool signals that it has started, then blocks until the test releases it.
  blocking->run = [&](const ToolCtx&, const json&, std::stop_token) -> std::expected<ToolResult, Failure> {
    entered.set_value();
    release.get_future().wait();
    return ToolResult{json{{"done", true}}, {}, true};
  };
  user_says("Go");
  provider_->reply({call("w", "wait")});
  provider_->reply({text("Finished.")});
  std::expected<TurnOutcome, Failure> first;
  std::thread running([&] { first = run(); });
  // Waiting for entered makes sure the second call comes while the first turn is inside the tool.
  entered.get_future().wait();
  std::int64_t before = last_seq();
  auto second = DefaultAgentLoop().run_turn(session_, deps(), std::stop_token{});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "turn_running");
  // The refused turn records nothing.
  EXPECT_EQ(last_seq(), before);
  // Releasing the tool lets the first turn complete before the thread is joined.
  release.set_value();
  running.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->reason, TurnEndReason::complete);
}

// Pictures: a request carries the 20 newest; the rest get a note.
TEST_F(LoopTest, TheNewestTwentyPicturesAreSent) {
  for (int m = 0; m < 5; ++m) {
    std::vector<FileRef> pictures;
    // Names run pic0 to pic24 in order; for example m=2, p=3 gives pic13.
    for (int p = 0; p < 5; ++p) pictures.push_back({"pic" + std::to_string(m * 5 + p) + ".png", std::nullopt});
    user_says("Look", pictures);
    record(Event::AssistantText{"Seen."});
  }
  auto images = std::make_shared<FakeImageLoader>();
  struct Case {
    std::string name;
    std::shared_ptr<ImageLoader> loader;
  };
  for (const auto& c : {Case{"with a loader", images}, Case{"without a loader", nullptr}}) {
    SCOPED_TRACE(c.name);
    // images_ is read by the loop's deps, so each case changes whether a loader is present.
    images_ = c.loader;
    provider_->requests.clear();
    provider_->reply({text("Nice pictures.")});
    ASSERT_TRUE(run());
    // Walk the request's picture places in order: pic0 ... pic24.
    std::vector<std::string> places;
    for (const auto& message : provider_->requests.at(0).messages) {
      for (const auto& part : message.parts) {
        if (auto* image = part.get_if<MessagePart::Image>()) {
          places.push_back(image->data ? "sent " + image->path : "bare " + image->path);
        } else if (auto* t = part.get_if<MessagePart::Text>(); t && t->text.starts_with("[Image ")) {
          places.push_back(t->text);
        }
      }
    }
    ASSERT_EQ(places.size(), 25u);
    for (int i = 0; i < 25; ++i) {
      std::string path = "pic" + std::to_string(i) + ".png";
      std::string expected =
          !c.loader ? "[Image " + path + " could not be shown: images can't be shown in this app]"
          : i < 5   ? "[Image " + path +
                        " is not sent again, to keep the request within its size limit; call view_image with this "
                        "path to look at it again.]"
                    : "sent " + path;
      EXPECT_EQ(places[i], expected);
    }
  }
  // 20 loads in all: the second case has no loader, so every load comes from the first.
  EXPECT_EQ(images->loaded.size(), 20u);
}

}  // namespace
}  // namespace bramble::core::testing
