/*
 * Tests the command dispatcher and its neighbours, using a fake main thread that queues jobs and a
 * page that records what it receives. Fixture registers the shell and plugin commands; call sends
 * a request through handle and runs queued main-thread jobs until the reply callback has fired.
 * Replies and channel messages therefore arrive only when the test drains the queue. The tests
 * cover exact name matching, argument error sentences, state-managed singletons, cancelling a turn
 * before it starts, pool commands with channels, thrown errors, pages that are gone, events, and
 * the JSON form of Bridge replies.
 */
#include "bramble/desktop/dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include "bramble/desktop/bridge.hpp"
#include "bramble/desktop/dashboards.hpp"
#include "bramble/desktop/events.hpp"
#include "bramble/desktop/running_turns.hpp"
#include "bramble/desktop/shell_commands.hpp"
#include "bramble/desktop/stand_ins.hpp"

using namespace bramble::desktop;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The main thread of these tests: jobs wait until the test runs them.
class QueuedMainThread final : public MainThread {
 public:
  // Called from pool threads as well as the test thread, hence the lock.
  void post(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  // Runs posted jobs until `done` holds or the time is up.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      std::function<void()> job;
      {
        std::lock_guard lock(mutex_);
        if (!jobs_.empty()) {
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
      }
      if (job) {
        job();
      } else if (std::chrono::steady_clock::now() > deadline) {
        return false;
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
};

class RecordingPage final : public Page {
 public:
  const std::string& label() const override { return label_; }
  void deliver(std::uint64_t channel, std::uint64_t index, const ChannelMessage& message) override {
    // std::get throws if a message is not the json alternative, so a non-JSON delivery fails the
    // test.
    delivered.push_back({channel, index, std::get<json>(message)});
  }
  struct Delivery {
    std::uint64_t channel;
    std::uint64_t index;
    json message;
  };
  std::vector<Delivery> delivered;

 private:
  // This label is what Events::emit_to matches against in the events test.
  std::string label_ = "main";
};

struct Fixture {
  QueuedMainThread main;
  State state;
  Dispatcher dispatcher{main, state, nullptr, 4};
  std::shared_ptr<RecordingPage> page = std::make_shared<RecordingPage>();

  Fixture() {
    register_shell_commands(dispatcher);
    register_plugin_commands(dispatcher);
  }

  // Calls and waits for the reply, running the main thread meanwhile.
  Reply call(const std::string& name, json args = json::object()) {
    std::optional<Reply> reply;
    // The reply lambda captures a local by reference; this works because run_until keeps the call
    // waiting for the reply.
    dispatcher.handle({name, std::move(args), page, [&](Reply r) { reply = std::move(r); }});
    EXPECT_TRUE(main.run_until([&] { return reply.has_value(); })) << name;
    // After a timeout, a "no reply" error stands in as the reply so that callers still get text to
    // compare.
    return reply.value_or(Reply{std::unexpected(sentence("no reply")), {}});
  }
  std::string text(const std::string& name, json args = json::object()) {
    return Bridge::reply_text(call(name, std::move(args)));
  }
};

}  // namespace

// Case, a trailing space or a different separator makes a name unknown. dispatch then returns
// false and never calls the reply callback, while handle replies "Command <name> not found".
TEST(Dispatcher, MatchesNamesExactlyAndNamesTheUnknownOnes) {
  Fixture f;
  for (const char* name : {"Sessions", "sessions ", "SECURITY_STATUS", "security_status ", "plugin:app|Version"}) {
    bool replied = false;
    EXPECT_FALSE(f.dispatcher.dispatch({name, json::object(), f.page, [&](Reply) { replied = true; }}));
    EXPECT_FALSE(replied) << "an unknown name gets no reply from dispatch";
    EXPECT_EQ(f.text(name), R"({"error":"Command )" + std::string(name) + R"( not found"})");
  }
}

// Extra keys are ignored. Error sentences name the key and the command, then describe the type or
// value mismatch. rid must fit a u32: -1 and 4294967296 (2^32) are rejected as values, and 1.5 as
// a type. browser_control checks that sessionId has 36 characters and matches action names
// case-sensitively. open_url refuses a file: URL.
TEST(Dispatcher, ReadsArgumentsWithTheFrontEndsSentences) {
  Fixture f;
  struct Case {
    std::string command;
    json args;
    std::string reply;
  };
  const Case cases[] = {
      {"security_status", {{"extra", true}},
       R"({"value":{"filesystem_read":false,"filesystem_write":false,"network_allowlist":false,"subprocess_isolation":false,"detail":"Not applied: this build does not confine the app's own process"}})"},
      {"cancel_turn", json::object(),
       R"({"error":"invalid args `turnId` for command `cancel_turn`: command cancel_turn missing required key turnId"})"},
      {"cancel_turn", {{"turnId", nullptr}},
       R"({"error":"invalid args `turnId` for command `cancel_turn`: invalid type: null, expected a string"})"},
      {"cancel_turn", {{"turnId", 5}},
       R"({"error":"invalid args `turnId` for command `cancel_turn`: invalid type: integer `5`, expected a string"})"},
      {"cancel_turn", {{"turnId", "t-1"}, {"ignored", json::array()}}, R"({"value":null})"},
      {"plugin:resources|close", {{"rid", -1}},
       R"({"error":"invalid args `rid` for command `plugin:resources|close`: invalid value: integer `-1`, expected u32"})"},
      {"plugin:resources|close", {{"rid", 4294967296}},
       R"({"error":"invalid args `rid` for command `plugin:resources|close`: invalid value: integer `4294967296`, expected u32"})"},
      {"plugin:resources|close", {{"rid", 1.5}},
       R"({"error":"invalid args `rid` for command `plugin:resources|close`: invalid type: floating point `1.5`, expected u32"})"},
      {"plugin:resources|close", {{"rid", 7}}, R"({"value":null})"},
      {"dashboard_check_done", {{"id", "c"}, {"widths", "wide"}},
       R"({"error":"invalid args `widths` for command `dashboard_check_done`: invalid type: string \"wide\", expected a sequence"})"},
      {"plugin:window|set_theme", {{"theme", "blue"}},
       R"({"error":"invalid args `theme` for command `plugin:window|set_theme`: unknown variant `blue`, expected `light` or `dark`"})"},
      {"plugin:app|version", json::object(), R"({"value":"0.12.0"})"},
      {"browser_control", {{"sessionId", "nope"}, {"action", "take_over"}},
       R"({"error":"invalid length: expected 36 characters, found 4"})"},
      {"browser_control", {{"sessionId", "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b"}, {"action", "Take_over"}},
       R"({"error":"unknown browser action Take_over"})"},
      {"browser_control", {{"sessionId", "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b"}, {"action", "hand_back"}},
       R"({"value":null})"},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}},
       R"({"error":"Tidemark opens only web, mail and phone links."})"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.text(c.command, c.args), c.reply) << c.command << " " << c.args.dump();
}

// Before a Scheduler is managed, its commands reply with the missing-state sentence. manage
// returns false for a second value of the same type and keeps the first. dashboard_check_done
// fulfils the waiting future once, and a repeat gets an error. Releasing an unknown preview token
// still succeeds.
TEST(Dispatcher, SingletonsComeFromStateOrGiveTheMissingStateSentence) {
  Fixture f;
  EXPECT_EQ(f.text("scheduler_hold_for_update"),
            R"({"error":"state not managed for field `scheduler` on command `scheduler_hold_for_update`: the value is not registered yet"})");
  f.state.manage<Scheduler>(stand_in::Scheduler::start(false, [] {}));
  EXPECT_EQ(f.text("scheduler_hold_for_update"), R"({"value":null})");
  EXPECT_EQ(f.text("scheduler_release_update_hold"), R"({"value":null})");

  auto dashboards = std::make_shared<Dashboards>();
  f.state.manage(dashboards);
  EXPECT_FALSE(f.state.manage(std::make_shared<Dashboards>())) << "the first value stays";
  auto waiting = dashboards->wait_for_check("check-1");
  json widths = json::array({{{"width", 800}, {"height", 600}, {"blocking", json::array()}, {"warnings", json::array()}}});
  EXPECT_EQ(f.text("dashboard_check_done", {{"id", "check-1"}, {"widths", widths}}), R"({"value":null})");
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), widths);
  EXPECT_EQ(f.text("dashboard_check_done", {{"id", "check-1"}, {"widths", widths}}),
            R"({"error":"That layout check is no longer waiting"})");

  dashboards->add_page("tok", {"<p>x</p>", "default-src 'none'"});
  EXPECT_EQ(f.text("release_dashboard_preview", {{"token", "tok"}}), R"({"value":null})");
  EXPECT_FALSE(dashboards->page("tok"));
  EXPECT_EQ(f.text("release_dashboard_preview", {{"token", "unknown"}}), R"({"value":null})");
}

// A cancel for an id not yet running makes the later add return an already stopped token. Both ids
// are removed because RunningTurns::process() is shared by every test in the process.
TEST(Dispatcher, CancelBeforeTheTurnRegistersStopsItWhenItDoes) {
  Fixture f;
  EXPECT_EQ(f.text("cancel_turn", {{"turnId", "early-turn"}}), R"({"value":null})");
  EXPECT_TRUE(RunningTurns::process().add("early-turn").stop_requested());
  auto running = RunningTurns::process().add("running-turn");
  EXPECT_FALSE(running.stop_requested());
  EXPECT_EQ(f.text("cancel_turn", {{"turnId", "running-turn"}}), R"({"value":null})");
  EXPECT_TRUE(running.stop_requested());
  RunningTurns::process().remove("early-turn");
  RunningTurns::process().remove("running-turn");
}

// The body runs off the test thread. Its three channel messages are queued on the main thread
// before the reply, so three deliveries exist when the reply callback runs. The reply's channels
// map gives the count sent per channel id, here {"9":3}, and indexes run 0, 1, 2.
TEST(Dispatcher, PoolCommandsReplyOnTheMainThreadAfterTheirChannelMessages) {
  Fixture f;
  std::thread::id body_thread;
  f.dispatcher.add("stream", [&](Invocation& call) -> CommandResult {
    body_thread = std::this_thread::get_id();
    auto channel = call.channel("onEvent");
    if (!channel) return std::unexpected(channel.error());
    for (int i = 0; i < 3; ++i) channel->send(json{{"n", i}});
    return CommandValue(json("done"));
  });
  // add returns false for a name already registered.
  EXPECT_FALSE(f.dispatcher.add("stream", [](Invocation&) -> CommandResult { return CommandValue(json(1)); }))
      << "the first handler stays";
  std::optional<Reply> reply;
  std::vector<std::size_t> delivered_at_reply;
  f.dispatcher.handle({"stream", {{"onEvent", {{"__tidemarkChannel", 9}}}}, f.page, [&](Reply r) {
                         delivered_at_reply.push_back(f.page->delivered.size());
                         reply = std::move(r);
                       }});
  // The pause gives the pool time to finish the body; the reply is still absent because it waits
  // in the main-thread queue.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(reply) << "nothing reaches the page until the main thread runs";
  ASSERT_TRUE(f.main.run_until([&] { return reply.has_value(); }));
  EXPECT_NE(body_thread, std::this_thread::get_id());
  EXPECT_EQ(delivered_at_reply, std::vector<std::size_t>{3});
  ASSERT_EQ(f.page->delivered.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f.page->delivered[i].channel, 9u);
    EXPECT_EQ(f.page->delivered[i].index, i);
  }
  EXPECT_EQ(Bridge::reply_text(*reply), R"({"value":"done","channels":{"9":3}})");

  // A channel argument must be an object with the __tidemarkChannel key; a bare integer is
  // refused.
  EXPECT_EQ(f.text("stream", {{"onEvent", 9}}),
            R"({"error":"invalid args `onEvent` for command `stream`: invalid type: integer `9`, expected a channel"})");
}

// A thrown exception turns into a generic sentence, and its text never reaches the reply. A
// CommandError object is passed through as the error value unchanged.
TEST(Dispatcher, ABodyThatThrowsRepliesTheInternalErrorSentence) {
  Fixture f;
  f.dispatcher.add("broken", [](Invocation&) -> CommandResult { throw std::runtime_error("user text"); });
  EXPECT_EQ(f.text("broken"), R"({"error":"Tidemark hit an internal error. Try again."})");
  f.dispatcher.add(
      "account_like", [](Invocation&) -> CommandResult {
        return std::unexpected(CommandError{{{"code", "network"}, {"message", "No connection."}}});
      });
  EXPECT_EQ(f.text("account_like"), R"({"error":{"code":"network","message":"No connection."}})");
}

TEST(Dispatcher, ChannelsOfAPageThatIsGoneStopSending) {
  Fixture f;
  // The fixture holds the page's only shared_ptr, so after reset the channel's send returns false.
  Channel channel(f.page, f.main, 3);
  EXPECT_TRUE(channel.send(json(1)));
  f.page.reset();
  EXPECT_FALSE(channel.send(json(2)));
  EXPECT_TRUE(f.main.run_until([] { return true; }));
}

// emit reaches every listener of the event name. emit_to reaches only listeners with a matching
// label, so "settings" gets nothing. After unlisten, the listener gets nothing more, and the
// "other" listener never receives anything. Each message is wrapped as event, id and payload.
TEST(Events, ReachListenersOfTheEventAndTheLabelUntilUnlistened) {
  QueuedMainThread main;
  auto page = std::make_shared<RecordingPage>();
  Events events;
  auto first = events.listen("account-state", "main", Channel(page, main, 1));
  events.listen("other", "main", Channel(page, main, 2));
  events.emit("account-state", {{"state", "signed_out"}});
  events.emit_to("settings", "account-state", 1);
  events.emit_to("main", "account-state", 2);
  events.unlisten("account-state", first);
  events.emit("account-state", 3);
  // done never holds, so this simply drains the queue for 100 ms.
  main.run_until([&] { return false; }, 100ms);
  ASSERT_EQ(page->delivered.size(), 2u);
  EXPECT_EQ(page->delivered[0].message,
            json({{"event", "account-state"}, {"id", first}, {"payload", {{"state", "signed_out"}}}}));
  EXPECT_EQ(page->delivered[1].message["payload"], 2);
  // The index counts messages on that channel: this is the second message sent to channel 1.
  EXPECT_EQ(page->delivered[1].index, 1u);
}

// A json value is printed with its keys sorted, while JsonText is copied verbatim in its own
// order. RawBytes becomes base64: bytes 0, 255, 16 give "AP8Q". The channels map is attached to
// errors too.
TEST(BridgeReply, CarriesValuesErrorsAndBytes) {
  EXPECT_EQ(Bridge::reply_text({CommandValue(json::object({{"b", 1}, {"a", 2}})), {}}), R"({"value":{"a":2,"b":1}})");
  EXPECT_EQ(Bridge::reply_text({CommandValue(JsonText{R"({"b":1,"a":2})"}), {}}), R"({"value":{"b":1,"a":2}})");
  EXPECT_EQ(Bridge::reply_text({CommandValue(RawBytes{{0, 255, 16}}), {}}), R"({"bytes":"AP8Q"})");
  EXPECT_EQ(Bridge::reply_text({std::unexpected(sentence("No.")), {{4, 0}, {12, 5}}}),
            R"({"error":"No.","channels":{"4":0,"12":5}})");
  // The bootstrap script gets the secret substituted for its placeholder.
  std::string script = Bridge::bootstrap_script("abc123");
  EXPECT_NE(script.find(R"(const secret = "abc123";)"), std::string::npos);
  EXPECT_EQ(script.find("@SECRET@"), std::string::npos);
}
