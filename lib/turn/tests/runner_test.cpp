/*
 * Runs whole turns through run_turn, with RouterFake answering model requests and TestAccess
 * pointed at it as the signed-in account. Harness owns the store, project, router, account and
 * RunningTurns registry. env() wires them into a RunnerEnv whose channel parses each streamed body
 * into `streamed` and then calls the optional on_record hook. args() builds RunTurnArgs for the
 * harness project, optionally for an existing chat. Each test then checks the stored records, the
 * streamed seq range and what the router received.
 */
#include <bramble/router_fake/event_stream.hpp>
#include <bramble/router_fake/router_fake.hpp>
#include <bramble/router_fake/test_access.hpp>
#include <bramble/turn/chats.hpp>
#include <bramble/turn/runner.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>

#include "support.hpp"

namespace bramble::turn {
namespace {

namespace fake = router_fake;
using testing::records;
using testing::tags;

// A tool that always asks first, and counts its runs.
class SaveNote final : public core::Tool {
 public:
  // The schema requires a string "text" member; call() echoes it back under "saved".
  core::ToolSpec spec() const override {
    return {"save_note", "Saves a note.",
            {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}, {"required", {"text"}}}};
  }
  core::ToolPolicy policy() const override { return core::ToolPolicy::Write; }
  // Approval is required for any arguments, so the first turn that calls this tool has to stop and
  // wait.
  bool needs_approval(const core::ToolCtx&, const nlohmann::json&) const override { return true; }
  std::expected<core::ToolResult, core::Failure> call(const core::ToolCtx&, nlohmann::json args,
                                                      std::stop_token) override {
    ++runs;
    return core::ToolResult{{{"saved", args["text"]}}, {}, true};
  }
  // The test reads this after run_turn returns; being atomic, it needs no lock around the
  // increment in call().
  std::atomic<int> runs{0};
};

struct Harness {
  testing::TestStore store;
  testing::TestProject project;
  fake::RouterFake router;
  // Built from the router's base URL, so model requests show up in router.received() and
  // router.count().
  std::shared_ptr<fake::TestAccess> access = std::make_shared<fake::TestAccess>(router.base_url());
  core::RunningTurns registry;
  std::mutex mutex;
  std::vector<nlohmann::json> streamed;
  std::function<void(const nlohmann::json&)> on_record;

  RunnerEnv env(bool signed_in = true) {
    RunnerEnv env;
    env.setup.store = &store;
    env.setup.resources = Resources::in_dir("/res");
    // nlohmann::json::parse throws on a body that is not JSON. on_record runs after the lock is
    // released, so a hook may call registry.cancel without holding the mutex. The channel always
    // returns true.
    env.setup.sinks.channel = [this](const std::string& body) {
      auto record = nlohmann::json::parse(body);
      {
        std::lock_guard lock(mutex);
        streamed.push_back(record);
      }
      if (on_record) on_record(record);
      return true;
    };
    // Passing false leaves the account null, which the no-account test relies on.
    env.account = signed_in ? access : nullptr;
    env.registry = &registry;
    return env;
  }
  // Without a chat, session_id stays empty and run_turn starts a new chat. Each call makes a fresh
  // turn id.
  RunTurnArgs args(std::string text, std::optional<core::Uuid> chat = std::nullopt) {
    RunTurnArgs a;
    a.root = project.root.string();
    a.project_id = project.id.to_string();
    if (chat) a.session_id = chat->to_string();
    a.turn_id = core::Uuid::random().to_string();
    a.text = std::move(text);
    return a;
  }
};

// A new chat stores session_started, then user_message, then the reply pieces, and ends complete.
// The streamed seqs span exactly first_seq to last_seq, and the user message is stored but never
// streamed. The router gets one request carrying the identity-first system text and maxTokens
// 32000.
TEST(RunTurn, ANewChatStoresItsStartAndMessageAndStreamsTheReply) {
  Harness h;
  h.router.enqueue(fake::Reply::events(fake::text_reply({"Hello ", "there."})));
  auto response = run_turn(h.args("Hi"), h.env());
  ASSERT_TRUE(response) << response.error();
  auto chat = core::Uuid::parse(response->session_id);
  ASSERT_TRUE(chat);
  auto all = records(h.store.store(), *chat);
  // At least the start, the message, one text piece and the turn end.
  ASSERT_GE(all.size(), 4u);
  const auto* started = all[0].event.get_if<core::Event::SessionStarted>();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->user, "desktop-user");
  EXPECT_EQ(started->model, "au.anthropic.claude-sonnet-4-6");
  EXPECT_EQ(started->project, h.project.id);
  EXPECT_EQ(all[1].event, core::Event(core::Event::UserMessage{"Hi", {}}));
  EXPECT_EQ(all.back().event, core::Event(core::Event::TurnEnded{core::TurnEndReason::complete}));
  std::string text;
  // The reply may be stored in several pieces; joined, they must equal "Hello " + "there.".
  for (const auto& record : all)
    if (const auto* piece = record.event.get_if<core::Event::AssistantText>()) text += piece->text;
  EXPECT_EQ(text, "Hello there.");

  ASSERT_FALSE(h.streamed.empty());
  EXPECT_EQ(h.streamed.front()["seq"], response->first_seq);
  EXPECT_EQ(h.streamed.back()["seq"], response->last_seq);
  for (const auto& record : h.streamed) EXPECT_NE(record["event"]["type"], "user_message");
  ASSERT_EQ(h.router.count(), 1u);
  EXPECT_EQ(h.router.received()[0].target, "/v1/bedrock/converse-stream/au.anthropic.claude-sonnet-4-6");
  auto body = nlohmann::json::parse(h.router.received()[0].body);
  EXPECT_EQ(body["system"][0]["text"].get<std::string>().rfind("You are Tidemark, a careful local-first work assistant.", 0),
            0u);
  EXPECT_EQ(body["inferenceConfig"]["maxTokens"], 32000);
}

// With no account, the chat still records the start and message, then an Error of kind turn_setup
// carrying kAccountsOff, then a turn end with reason error. The response range covers only those
// last two records, and no request reaches the router.
TEST(RunTurn, WithoutAnAccountTheChatRecordsWhy) {
  Harness h;
  auto response = run_turn(h.args("Hi"), h.env(false));
  ASSERT_TRUE(response) << response.error();
  auto all = records(h.store.store(), *core::Uuid::parse(response->session_id));
  EXPECT_EQ(tags(all), (std::vector<std::string>{"session_started", "user_message", "error", "turn_ended"}));
  EXPECT_EQ(all[2].event, core::Event(core::Event::Error{core::ErrorKind::turn_setup, std::string(kAccountsOff), true,
                                                         std::nullopt}));
  EXPECT_EQ(all[3].event, core::Event(core::Event::TurnEnded{core::TurnEndReason::error}));
  EXPECT_EQ(response->first_seq, static_cast<std::uint64_t>(all[2].seq));
  EXPECT_EQ(response->last_seq, static_cast<std::uint64_t>(all[3].seq));
  EXPECT_EQ(h.router.count(), 0u);
}

// Refusals return an error string and write nothing: a chat whose start names another project
// keeps its single record, an unparsable session id fails, and a project id that differs from
// project.json is refused.
TEST(RunTurn, RefusalsBeforeAnythingIsRecorded) {
  Harness h;
  const core::Uuid foreign = core::Uuid::random();
  // The SessionStarted names a random project, so this chat belongs to no project the harness
  // knows.
  ASSERT_TRUE(h.store.store().append_record(
      foreign, core::Event::SessionStarted{core::Uuid::random(), "desktop-user", "0.1.0", "m", std::nullopt}));
  auto other = run_turn(h.args("Hi", foreign), h.env());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "Chat does not belong to this project");
  EXPECT_EQ(records(h.store.store(), foreign).size(), 1u);

  auto wrong_id = h.args("Hi");
  wrong_id.session_id = "not-a-uuid";
  EXPECT_FALSE(run_turn(wrong_id, h.env()));
  auto wrong_root = h.args("Hi");
  wrong_root.project_id = core::Uuid::random().to_string();
  EXPECT_EQ(run_turn(wrong_root, h.env()).error(), "Project identity does not match the selected folder");
  EXPECT_EQ(h.router.count(), 0u);
}

// The cancel is made before run_turn registers the turn id. The turn ends cancelled without any
// model request, and the early-cancel mark is used up.
TEST(RunTurn, AStopBeforeTheTurnRegistersEndsItAtOnce) {
  Harness h;
  auto args = h.args("Hi");
  h.registry.cancel(args.turn_id);
  auto response = run_turn(args, h.env());
  ASSERT_TRUE(response) << response.error();
  auto all = records(h.store.store(), *core::Uuid::parse(response->session_id));
  EXPECT_EQ(all.back().event, core::Event(core::Event::TurnEnded{core::TurnEndReason::cancelled}));
  EXPECT_EQ(h.router.count(), 0u);
  EXPECT_FALSE(h.registry.has_early_cancel(args.turn_id));
}

// Chunks arrive 300 ms apart, and the hook cancels on the first streamed assistant_text. The
// stored text must be a non-empty proper prefix of the full reply, for example "First part. "
// alone.
TEST(RunTurn, AStopDuringTheReplyKeepsTheTextSoFar) {
  Harness h;
  auto reply = fake::Reply::events(fake::text_reply({"First part. ", "Second part. ", "Third part. ", "Fourth."}));
  reply.delay_chunks = std::chrono::milliseconds(300);
  h.router.enqueue(reply);
  auto args = h.args("Write a lot");
  h.on_record = [&](const nlohmann::json& record) {
    if (record["event"]["type"] == "assistant_text") h.registry.cancel(args.turn_id);
  };
  auto response = run_turn(args, h.env());
  ASSERT_TRUE(response) << response.error();
  auto all = records(h.store.store(), *core::Uuid::parse(response->session_id));
  EXPECT_EQ(all.back().event, core::Event(core::Event::TurnEnded{core::TurnEndReason::cancelled}));
  std::string text;
  for (const auto& record : all)
    if (const auto* piece = record.event.get_if<core::Event::AssistantText>()) text += piece->text;
  EXPECT_FALSE(text.empty());
  // rfind(text, 0) == 0 holds only when `text` is a prefix of the full reply.
  EXPECT_EQ(std::string("First part. Second part. Third part. Fourth.").rfind(text, 0), 0u);
  EXPECT_NE(text, "First part. Second part. Third part. Fourth.");
}

// The first reply asks for save_note, so the turn ends awaiting_approval with no run. Resolving an
// unknown id ("call-9") fails with kNoOpenApproval, while approving "call-1" succeeds. A second
// turn with empty text on the same chat then runs the tool once, stores a tool_result and no new
// user_message, and ends complete.
TEST(RunTurn, AnApprovedCallRunsOnTheNextTurn) {
  Harness h;
  auto tool = std::make_shared<SaveNote>();
  // One tool block at index 0 with id "call-1". Its arguments arrive as one JSON delta, and the
  // message stops with reason "tool_use".
  h.router.enqueue(fake::Reply::events({fake::message_start(), fake::tool_start(0, "call-1", "save_note"),
                                        fake::tool_delta(0, R"({"text":"hello"})"), fake::block_stop(0),
                                        fake::message_stop("tool_use"), fake::metadata(10, 5)}));
  h.router.enqueue(fake::Reply::events(fake::text_reply({"Saved."})));
  auto env = h.env();
  // The added tools join the turn's own tools, so the model's save_note call resolves to this
  // instance.
  env.setup.added_tools = {tool};
  auto first = run_turn(h.args("Save hello"), env);
  ASSERT_TRUE(first) << first.error();
  const core::Uuid chat = *core::Uuid::parse(first->session_id);
  auto all = records(h.store.store(), chat);
  EXPECT_EQ(all.back().event, core::Event(core::Event::TurnEnded{core::TurnEndReason::awaiting_approval}));
  EXPECT_EQ(tool->runs, 0);

  EXPECT_EQ(resolve_approval(h.store.store(), chat, h.project.id, "call-9", true, std::nullopt).error(), kNoOpenApproval);
  ASSERT_TRUE(resolve_approval(h.store.store(), chat, h.project.id, "call-1", true, std::nullopt));
  const auto before = all.size();
  auto second = run_turn(h.args("", chat), env);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(tool->runs, 1);
  all = records(h.store.store(), chat);
  const auto all_tags = tags(all);
  // Only the tags after the first turn's records, so the checks below see the second turn alone.
  std::vector<std::string> later(all_tags.begin() + static_cast<std::ptrdiff_t>(before), all_tags.end());
  EXPECT_EQ(std::count(later.begin(), later.end(), "user_message"), 0);
  EXPECT_NE(std::find(later.begin(), later.end(), "tool_result"), later.end());
  EXPECT_EQ(all.back().event, core::Event(core::Event::TurnEnded{core::TurnEndReason::complete}));
}

}  // namespace
}  // namespace bramble::turn
