// The road of one chat message through the real program: the store slot on a fresh HOME, sign-in
// through the account commands against the Cognito fake, and run_turn from the page with the
// model's reply scripted by the router fake. Runs under a real keyring and Xvfb.
#include <bramble/cognito_fake/cognito_fake.hpp>
#include <bramble/keys/keychain.hpp>
#include <bramble/router_fake/event_stream.hpp>
#include <bramble/router_fake/router_fake.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "harness/program_harness.hpp"

namespace bramble::desktop {
namespace {

using nlohmann::json;
using testing::Program;
using testing::Sandbox;

// Starts the program in the sandbox with no arguments and waits for the page. A failure is
// recorded as a test failure and returned as nullptr, so callers ASSERT on the pointer.
std::unique_ptr<Program> start(const Sandbox& sandbox, std::map<std::string, std::string> env = {}) {
  auto program = Program::start(sandbox, {{}, std::move(env), true});
  EXPECT_TRUE(program) << (program ? "" : program.error());
  return program ? std::move(*program) : nullptr;
}

// Calls a command in the page and folds the outcome into {ok, value}. A WebDriver-level failure
// fails the test and yields null JSON, so indexing it gives null.
json invoke(Program& program, std::string_view command, const json& args = json::object()) {
  auto result = program.invoke(command, args);
  EXPECT_TRUE(result) << (result ? "" : result.error());
  if (!result) return json();
  return json{{"ok", result->ok}, {"value", result->value}};
}

// A project folder in the sandbox home with a .tidemark/project.json at schema version 2 that
// records this object's id and the folder name as title.
struct Project {
  std::string root;
  // The member initializer runs before the constructor body, so the id is already set when
  // project.json is written.
  std::string id = core_uuid();
  explicit Project(const Sandbox& sandbox, std::string name) {
    std::filesystem::path folder = sandbox.home() / name;
    std::filesystem::create_directories(folder / ".tidemark");
    std::ofstream(folder / ".tidemark" / "project.json")
        << R"({"schema_version":2,"id":")" << id << R"(","title":")" << name
        << R"(","created_by":"Tidemark 0.1.0","folders":[],"icon":{"kind":"initials"},"color":null})";
    root = folder.string();
  }
  // Reads a random UUID from the Linux kernel's /proc file; the tests use it for both project ids
  // and chat ids.
  static std::string core_uuid() {
    std::ifstream random("/proc/sys/kernel/random/uuid");
    std::string text;
    random >> text;
    return text;
  }
};

// run_turn from the page with a channel; `stop_on_text` sends cancel_turn at the first streamed
// assistant text.
json run_turn(Program& program, const Project& project, const std::string& session, const std::string& text,
              bool stop_on_text = false) {
  // The script makes a channel that gathers every streamed record, starts run_turn with a fresh
  // turn id, and calls `done` with the reply or the failure together with all records seen. When
  // stop_on_text is set, the first assistant_text record sends cancel_turn for that turn, and only
  // once.
  auto result = program.execute_async(R"JS(
    const [root, projectId, sessionId, text, stopOnText, done] = arguments;
    const seen = [];
    const turnId = crypto.randomUUID();
    let stopped = false;
    const channel = new window.__TIDEMARK__.Channel((record) => {
      seen.push(record);
      if (stopOnText && !stopped && record.event.type === "assistant_text") {
        stopped = true;
        window.__TIDEMARK__.invoke("cancel_turn", { turnId });
      }
    });
    window.__TIDEMARK__.invoke("run_turn", { root, projectId, sessionId, turnId, text, attachments: null,
                                             model: null, taskId: null, onEvent: channel })
      .then((reply) => done({ ok: true, reply, seen }), (failure) => done({ ok: false, failure, seen }));
  )JS",
                                      json::array({project.root, project.id, session, text, stop_on_text}));
  EXPECT_TRUE(result) << (result ? "" : result.error());
  return result ? *result : json();
}

TEST(TurnWindow, TheStoreIsReadyLocksWithoutItsKeyAndRestores) {
  Sandbox sandbox;
  std::string recovery;
  {
    auto program = start(sandbox);
    ASSERT_TRUE(program);
    EXPECT_EQ(invoke(*program, "store_status")["value"], json({{"state", "ready"}}));
    EXPECT_TRUE(std::filesystem::exists(sandbox.app_data() / "events.db"));
    auto key = invoke(*program, "store_recovery_key");
    ASSERT_TRUE(key["ok"]) << key.dump();
    recovery = key["value"].get<std::string>();
    // Stopping ends the first run before the key is deleted, so the next start meets a locked
    // store.
    program->stop();
  }
  keys::OsEntries entries(keys::service_name(".store"));
  ASSERT_TRUE(entries.remove("install-key"));
  auto program = start(sandbox);
  ASSERT_TRUE(program);
  EXPECT_EQ(invoke(*program, "store_status")["value"],
            json({{"state", "locked"}, {"reason", "key_missing"}, {"path", (sandbox.app_data() / "events.db").string()}}));
  // A successful restore replies with null.
  EXPECT_EQ(invoke(*program, "store_restore", {{"recoveryKey", recovery}})["value"], nullptr);
  EXPECT_EQ(invoke(*program, "store_status")["value"], json({{"state", "ready"}}));
}

TEST(TurnWindow, WithoutAccountsTheChatSaysWhy) {
  Sandbox sandbox;
  Project project(sandbox, "Accounts");
  // The config's user_pool_id is blank, and the turn is then refused at setup with the
  // accounts-off message.
  auto program = start(sandbox, {{"TIDE_MARK_ACCOUNT_CONFIG",
                                  R"({"region":"r","user_pool_id":" ","client_id":"c","api_base_url":"https://a.example"})"}});
  ASSERT_TRUE(program);
  const std::string chat = Project::core_uuid();
  auto turn = run_turn(*program, project, chat, "Hello");
  ASSERT_TRUE(turn["ok"]) << turn.dump();
  const json& seen = turn["seen"];
  // The refusal still arrives as exactly two channel records, an error and a turn_ended with
  // reason "error". run_turn resolves rather than rejects, and its first_seq points at the error.
  ASSERT_EQ(seen.size(), 2u) << turn.dump();
  EXPECT_EQ(seen[0]["event"]["type"], "error");
  EXPECT_EQ(seen[0]["event"]["kind"], "turn_setup");
  EXPECT_EQ(seen[0]["event"]["message"],
            "This build has Tidemark accounts off, so it can't chat: model calls go through a signed-in account.");
  EXPECT_EQ(seen[1]["event"]["type"], "turn_ended");
  EXPECT_EQ(seen[1]["event"]["reason"], "error");
  EXPECT_EQ(turn["reply"]["first_seq"], seen[0]["seq"]);
  EXPECT_EQ(turn["reply"]["session_id"], chat);
}

TEST(TurnWindow, ASignedInChatRunsStopsAndStaysInItsProject) {
  Sandbox sandbox;
  cognito_fake::CognitoFake cognito;
  router_fake::RouterFake router;
  Project project(sandbox, "Accounts");
  Project other(sandbox, "Other");
  // The program's account config comes from the Cognito fake and is given the router fake's URL.
  auto program = start(sandbox, {{"TIDE_MARK_ACCOUNT_CONFIG", cognito.account_config(router.base_url())}});
  ASSERT_TRUE(program);
  ASSERT_TRUE(invoke(*program, "account_start_sign_in", {{"email", "ann@example.com"}})["ok"]);
  // The fake keeps the sign-in code sent for that address; submitting it completes sign-in.
  auto code = cognito.last_code("ann@example.com");
  ASSERT_TRUE(code);
  auto signed_in = invoke(*program, "account_submit_code", {{"code", *code}});
  ASSERT_TRUE(signed_in["ok"]) << signed_in.dump();

  // One scripted reply is queued: two text chunks streamed as events.
  router.enqueue(router_fake::Reply::events(router_fake::text_reply({"Hello ", "from the model."})));
  const std::string chat = Project::core_uuid();
  auto turn = run_turn(*program, project, chat, "Hi there");
  ASSERT_TRUE(turn["ok"]) << turn.dump();
  const json& seen = turn["seen"];
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(turn["reply"]["session_id"], chat);
  EXPECT_EQ(turn["reply"]["first_seq"], seen.front()["seq"]);
  EXPECT_EQ(turn["reply"]["last_seq"], seen.back()["seq"]);
  EXPECT_EQ(seen.back()["event"], json({{"type", "turn_ended"}, {"reason", "complete"}}));
  std::string text;
  for (const auto& record : seen)
    if (record["event"]["type"] == "assistant_text") text += record["event"]["text"].get<std::string>();
  EXPECT_EQ(text, "Hello from the model.");
  // Exactly one request reached the router. Its system prompt starts with the fixed assistant
  // line, and it asks for 32000 max tokens.
  ASSERT_EQ(router.count(), 1u);
  auto body = json::parse(router.received()[0].body);
  EXPECT_EQ(body["system"][0]["text"].get<std::string>().rfind("You are Tidemark, a careful local-first work assistant.", 0),
            0u);
  EXPECT_EQ(body["inferenceConfig"]["maxTokens"], 32000);

  // The chat is now the project's only session, and paging from seq 1 starts at the user's
  // message.
  auto sessions = invoke(*program, "sessions", {{"projectId", project.id}});
  ASSERT_EQ(sessions["value"].size(), 1u) << sessions.dump();
  EXPECT_EQ(sessions["value"][0]["id"], chat);
  auto events = invoke(*program, "chat_events", {{"projectId", project.id}, {"sessionId", chat}, {"from", 1}});
  ASSERT_TRUE(events["ok"]) << events.dump();
  EXPECT_EQ(events["value"][0]["event"]["type"], "user_message");
  EXPECT_EQ(events["value"][0]["event"]["text"], "Hi there");
  EXPECT_EQ(events["value"].back()["seq"], turn["reply"]["last_seq"]);

  // A chat of another project: refused, nothing appended.
  EXPECT_EQ(invoke(*program, "chat_events", {{"projectId", other.id}, {"sessionId", chat}})["value"],
            "Chat does not belong to this project");
  // Running a turn for the same chat id under another project rejects, and the chat's record count
  // stays unchanged.
  auto foreign = run_turn(*program, other, chat, "Hi");
  EXPECT_EQ(foreign["failure"], "Chat does not belong to this project");
  EXPECT_EQ(invoke(*program, "chat_events", {{"projectId", project.id}, {"sessionId", chat}, {"from", 1}})["value"].size(),
            events["value"].size());
  // Approvals the chat never asked for are refused.
  EXPECT_EQ(invoke(*program, "resolve_approval",
                   {{"sessionId", chat}, {"projectId", project.id}, {"id", "never"}, {"approved", true}})["value"],
            "This chat has no open approval with that id.");

  // Stop during a streamed reply: the text so far stays.
  auto slow = router_fake::Reply::events(router_fake::text_reply({"One. ", "Two. ", "Three. ", "Four."}));
  // Chunks 400 ms apart give the page time to send cancel after the first text arrives, before the
  // reply finishes.
  slow.delay_chunks = std::chrono::milliseconds(400);
  router.enqueue(slow);
  auto stopped = run_turn(*program, project, chat, "Count slowly", true);
  ASSERT_TRUE(stopped["ok"]) << stopped.dump();
  // The turn ends as cancelled, yet the text already streamed stays among the records.
  EXPECT_EQ(stopped["seen"].back()["event"], json({{"type", "turn_ended"}, {"reason", "cancelled"}}));
  bool had_text = false;
  for (const auto& record : stopped["seen"]) had_text = had_text || record["event"]["type"] == "assistant_text";
  EXPECT_TRUE(had_text);

  // The log is read after the program has stopped; among lines whose chat field is this chat,
  // there must be a model_call and a turn_ended code.
  program->stop();
  bool model_call = false, turn_ended = false;
  for (const auto& line : sandbox.log_lines()) {
    if (line.value("chat", "") != chat) continue;
    model_call = model_call || line["code"] == "model_call";
    turn_ended = turn_ended || line["code"] == "turn_ended";
  }
  EXPECT_TRUE(model_call);
  EXPECT_TRUE(turn_ended);
}

}  // namespace
}  // namespace bramble::desktop
