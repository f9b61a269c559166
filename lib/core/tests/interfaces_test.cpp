// Tool defaults, the approval check of ToolCtx, hook taint answers and the streamed reply.
#include "bramble/core/interfaces.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace bramble::core {
namespace {

using nlohmann::json;

// Overrides only spec, policy and call, so the other Tool members tested below come from the base
// class.
class PlainTool : public Tool {
 public:
  explicit PlainTool(std::string name, std::string description = "") : name_(std::move(name)), description_(std::move(description)) {}
  ToolSpec spec() const override { return ToolSpec{name_, description_, json::object()}; }
  ToolPolicy policy() const override { return ToolPolicy::Read; }
  std::expected<ToolResult, Failure> call(const ToolCtx&, json args, std::stop_token) override {
    // Echoes its arguments back as the result content.
    return ToolResult{std::move(args), {}, true};
  }

 private:
  std::string name_, description_;
};

// Tool's defaults: no approval is needed, and resolve succeeds with an empty optional. narrow
// fails with a fixed message, and outcome_check gives a generic hint.
TEST(ToolDefaults, NoApprovalNothingResolvedCannotNarrow) {
  PlainTool tool("read_file");
  ToolCtx ctx;
  EXPECT_FALSE(tool.needs_approval(ctx, json::object()));
  auto resolved = tool.resolve(ctx, json::object(), {});
  ASSERT_TRUE(resolved.has_value());
  EXPECT_FALSE(resolved->has_value());
  auto narrowed = tool.narrow(json::object(), json{{"x", 1}});
  ASSERT_FALSE(narrowed.has_value());
  EXPECT_EQ(narrowed.error().message, "this approval card has no parts to leave out");
  EXPECT_EQ(tool.outcome_check(), "Check whether it happened before you ask for it again.");
}

// find_tool scans in order and returns the first spec name that matches exactly. A case-different
// name such as "B" yields nullptr.
TEST(ToolDefaults, FirstToolOfTheNameIsFound) {
  std::vector<std::shared_ptr<Tool>> tools = {std::make_shared<PlainTool>("a"), std::make_shared<PlainTool>("b", "first"),
                                              std::make_shared<PlainTool>("b", "second")};
  EXPECT_EQ(find_tool(tools, "b")->spec().description, "first");
  EXPECT_EQ(find_tool(tools, "B"), nullptr);
}

// approved returns the approval only when the context's call id and tool name both equal the
// approval's. With no approval the refusal is the "has none" text. With an approval but a missing
// or different call, it is the "another call" text. Each refusal starts with the action label
// passed in.
TEST(ToolCtxApproved, OnlyForThisVeryCall) {
  const std::string none =
      "Sending an email needs the user's approval on a card, and this call has none, so nothing was done. Call the tool again to ask them.";
  const std::string other =
      "Sending an email needs the user's approval on a card for this call, and the card it carries was for another call, so "
      "nothing was done. Call the tool again to ask them.";
  // Call id "c1" and tool "email_send" are what the CallRef of each case is checked against.
  Approval granted{"c1", "email_send", json{{"account", "a"}}, std::nullopt};
  struct Case {
    std::optional<CallRef> call;
    std::optional<Approval> approval;
    std::optional<std::string> refusal;
  };
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, none},
      {CallRef{"c1", "email_send"}, std::nullopt, none},
      {CallRef{"c1", "email_send"}, granted, std::nullopt},
      {CallRef{"c2", "email_send"}, granted, other},
      {CallRef{"c1", "email_send_reply"}, granted, other},
      {std::nullopt, granted, other},
  };
  for (const auto& c : cases) {
    ToolCtx ctx;
    ctx.call = c.call;
    ctx.approval = c.approval;
    auto result = ctx.approved("Sending an email");
    if (c.refusal) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, *c.refusal);
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, granted);
    }
  }
}

// Gives the same fixed outside_taint answer for every chat and call.
class TaintHook : public Hook {
 public:
  explicit TaintHook(std::optional<bool> answer) : answer_(answer) {}
  HookDecision on(HookPoint, const HookCtx&, std::stop_token) override { return HookDecision::allow(); }
  std::optional<bool> outside_taint(const Uuid&, const std::optional<std::string>&) const override { return answer_; }

 private:
  std::optional<bool> answer_;
};

// Leaves outside_taint to the Hook default.
class SilentHook : public Hook {
 public:
  HookDecision on(HookPoint, const HookCtx&, std::stop_token) override { return HookDecision::allow(); }
};

// Expected results: no hooks, or only silent ones, give true. A false with only silent hooks
// beside it gives false, and false alongside a true gives true.
TEST(HookTaint, CombinedAnswer) {
  auto yes = std::make_shared<TaintHook>(true);
  auto no = std::make_shared<TaintHook>(false);
  auto silent = std::make_shared<SilentHook>();
  Uuid chat = Uuid::random();
  using Hooks = std::vector<std::shared_ptr<Hook>>;
  EXPECT_TRUE(combined_outside_taint(Hooks{}, chat, std::nullopt));
  EXPECT_TRUE(combined_outside_taint(Hooks{silent, silent}, chat, std::nullopt));
  EXPECT_FALSE(combined_outside_taint(Hooks{silent, no}, chat, "c1"));
  EXPECT_TRUE(combined_outside_taint(Hooks{no, yes, silent}, chat, "c1"));
}

// The discarding store accepts appends with sequence 0, reads and lists nothing, and names every
// error kind "unknown".
TEST(DiscardingSessionStore, RecordsNothing) {
  DiscardingSessionStore log;
  Uuid chat = Uuid::random();
  EXPECT_EQ(log.append(chat, Event::TurnEnded{TurnEndReason::complete}), 0);
  EXPECT_TRUE(log.read(chat, 0)->empty());
  EXPECT_TRUE(log.list(chat)->empty());
  EXPECT_EQ(log.error_kind(Failure("x", "y")), "unknown");
}

// The producer thread pushes events and an error, then finishes. next blocks until an item
// arrives, gives each in push order with failures as unexpected values, and returns nullopt once
// the sender has finished.
TEST(ChannelReply, DeliversItemsInOrderThenEnds) {
  ChannelReply reply;
  auto sender = reply.sender();
  std::jthread producer([sender] {
    sender.push(ModelEvent(ModelEvent::TextDelta{"Hel"}));
    sender.push(ModelEvent(ModelEvent::TextDelta{"lo"}));
    sender.push(std::unexpected(ModelFailure{ErrorKind::interrupted, std::nullopt, "cut"}.to_failure()));
    sender.finish();
  });
  std::vector<std::string> seen;
  // next({}) passes a default stop token, so only finish() ends this loop.
  while (auto item = reply.next({})) {
    if (*item) seen.push_back(std::get<ModelEvent::TextDelta>((*item)->kind).text);
    else seen.push_back("error:" + item->error().message);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Hel", "lo", "error:cut"}));
}

// Nothing is pushed and finish is never called, so only the stop request after 20 ms can end the
// wait. Once the reply is destroyed, the sender reports it is abandoned and push returns false.
TEST(ChannelReply, StopEndsTheWaitAndDroppingAbandonsTheProducer) {
  auto reply = std::make_unique<ChannelReply>();
  auto sender = reply->sender();
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  EXPECT_FALSE(reply->next(stop.get_token()).has_value());
  reply.reset();
  EXPECT_TRUE(sender.abandoned());
  EXPECT_FALSE(sender.push(ModelEvent(ModelEvent::Done{})));
}

}  // namespace
}  // namespace bramble::core
