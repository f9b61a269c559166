// End-to-end tests of the real program: its window under Xvfb, its page, the bridge and the
// dispatcher, driven through WebKitWebDriver.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "harness/program_harness.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
namespace testing_ = bramble::desktop::testing;

namespace {

// Starts the program in the sandbox. When it does not start, it records a non-fatal failure with
// the harness's error and returns null, so each test's ASSERT_TRUE stops that test.
std::unique_ptr<testing_::Program> start(const testing_::Sandbox& sandbox, testing_::Launch launch = {}) {
  auto program = testing_::Program::start(sandbox, launch);
  if (!program) ADD_FAILURE() << program.error();
  return program ? std::move(*program) : nullptr;
}

// Calls a bridge command and expects the call itself to get through. If the transport fails, it
// reports the error and returns a default Invoked, so the test goes on and its later checks on ok,
// text or value fail instead of crashing.
testing_::Invoked invoke(testing_::Program& program, std::string_view name, const json& args = json::object()) {
  auto invoked = program.invoke(name, args);
  EXPECT_TRUE(invoked.has_value()) << (invoked ? "" : invoked.error());
  return invoked.value_or(testing_::Invoked{});
}

// Reads document.visibilityState from the page. If the script fails, it returns "unknown", which
// matches neither "visible" nor "hidden", so any check on it fails.
std::string visibility(testing_::Program& program) {
  auto state = program.execute("return document.visibilityState;");
  return state ? state->get<std::string>() : "unknown";
}

}  // namespace

// Covers the bridge's request and reply path: the exact reply text of one command, rejected calls
// that carry their error in value, raw byte replies, and the page and window state set at boot.
TEST(Window, PageInvokesCommandsAndGetsTheirRepliesAndErrors) {
  testing_::Sandbox sandbox;
  auto program = start(sandbox);
  ASSERT_TRUE(program);

  auto security = invoke(*program, "security_status");
  EXPECT_TRUE(security.ok);
  EXPECT_EQ(security.text,
            R"({"filesystem_read":false,"filesystem_write":false,"network_allowlist":false,)"
            R"("subprocess_isolation":false,"detail":"Not applied: this build does not confine the app's own process"})");
  // Keys a command does not read are ignored.
  EXPECT_EQ(invoke(*program, "security_status", {{"extra", 1}, {"more", "x"}}).text, security.text);

  // Each case pairs a command and its arguments with the exact error string that the rejected call
  // must carry as its value.
  struct Case {
    const char* command;
    json args;
    const char* error;
  };
  // Command names must match exactly, so a capital letter or a trailing space makes the command
  // not found. A missing key or a wrongly typed value is reported with the argument and command
  // named. The last two cases pass the argument checks and fail with the command's own message.
  const Case cases[] = {
      {"Sessions", json::object(), "Command Sessions not found"},
      {"sessions ", json::object(), "Command sessions  not found"},
      {"release_dashboard_preview", json::object(),
       "invalid args `token` for command `release_dashboard_preview`: command release_dashboard_preview "
       "missing required key token"},
      {"cancel_turn", {{"turnId", 5}},
       "invalid args `turnId` for command `cancel_turn`: invalid type: integer `5`, expected a string"},
      {"dashboard_check_done", {{"id", "gone"}, {"widths", json::array()}},
       "That layout check is no longer waiting"},
      {"browser_control", {{"sessionId", "00000000-0000-4000-8000-000000000000"}, {"action", "steal"}},
       "unknown browser action steal"},
  };
  // Streaming c.command into each check labels the failure, so the failing case can be found in
  // the output.
  for (const auto& c : cases) {
    auto reply = invoke(*program, c.command, c.args);
    EXPECT_FALSE(reply.ok) << c.command;
    EXPECT_EQ(reply.value, json(c.error)) << c.command;
  }

  // An unknown turn id is not an error: cancel_turn replies null.
  EXPECT_EQ(invoke(*program, "cancel_turn", {{"turnId", "no-such-turn"}}).text, "null");
  // A plugin name with a colon and a pipe is dispatched like any other command. Its version is the
  // one the page's appVersion shows and the crash marker records.
  EXPECT_EQ(invoke(*program, "plugin:app|version").value, json("0.12.0"));
  EXPECT_EQ(invoke(*program, "scheduler_hold_for_update").text, "null");

  // Raw bytes arrive as a Uint8Array.
  auto bytes = program->execute_async(
      "const done = arguments[0];"
      "window.__TIDEMARK__.invoke('test_bytes').then((b) => done([b instanceof Uint8Array, Array.from(b)]));");
  // The page checks that the reply is a Uint8Array and returns its values. The byte values at both
  // ends of the range, 0 and 255, must come back unchanged.
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(*bytes, json::parse("[true,[0,1,2,253,254,255]]"));

  // The page booted with the back end's answers, under the window's title and size.
  EXPECT_EQ(*program->execute("return document.getElementById('appVersion').textContent;"), json("Version 0.12.0"));
  EXPECT_EQ(*program->execute("return document.title;"), json("Tidemark"));
  auto rect = program->window_rect();
  ASSERT_TRUE(rect) << rect.error();
  EXPECT_EQ((*rect)["width"], 1440);
  EXPECT_EQ((*rect)["height"], 900);
  // A PNG file starts with one non-ASCII byte followed by the letters PNG, so bytes 1 to 3 are
  // compared. The size check first keeps begin() + 4 inside the buffer.
  auto png = program->screenshot();
  ASSERT_TRUE(png) << png.error();
  ASSERT_GT(png->size(), 8u);
  EXPECT_EQ(std::string(png->begin() + 1, png->begin() + 4), "PNG");
}

// One command streams 200 channel messages and then a 201st marked late. The page must receive all
// of them, numbered and in order.
TEST(Window, ChannelMessagesComeInOrderBeforeTheReplyAndAfterIt) {
  testing_::Sandbox sandbox;
  auto program = start(sandbox);
  ASSERT_TRUE(program);
  // The script records how many messages had arrived when the reply resolved. It then waits 700 ms
  // more for the late message before handing everything back. A rejected call returns { error },
  // so the check on reply fails and dumps it.
  auto result = program->execute_async(R"JS(
    const done = arguments[0];
    const seen = [];
    const channel = new window.__TIDEMARK__.Channel((message) => seen.push(message));
    window.__TIDEMARK__.invoke("test_channel_echo", { count: 200, onEvent: channel }).then((reply) => {
      const atReply = seen.length;
      setTimeout(() => done({ reply, atReply, seen }), 700);
    }, (error) => done({ error }));
  )JS");
  ASSERT_TRUE(result) << result.error();
  // The reply is the count that was requested, 200.
  ASSERT_EQ((*result)["reply"], 200) << result->dump();
  // Every message sent before the reply is there when it arrives; the late one may come before
  // the page's continuation runs.
  EXPECT_GE((*result)["atReply"].get<int>(), 200);
  const auto& seen = (*result)["seen"];
  ASSERT_EQ(seen.size(), 201u);
  // The n values must run from 0 to 200 with no gap or repeat, so this one loop checks both order
  // and completeness.
  for (int i = 0; i < 201; ++i) EXPECT_EQ(seen[i]["n"], i);
  EXPECT_EQ(seen[200]["late"], true);
}

// A listener gets only the event name it subscribed to, and nothing after unlisten. Each 300 ms
// wait lets emitted events reach the page before the next step is judged.
TEST(Window, NamedEventsReachListenersUntilTheyUnlisten) {
  testing_::Sandbox sandbox;
  auto program = start(sandbox);
  ASSERT_TRUE(program);
  auto result = program->execute_async(R"JS(
    const done = arguments[0];
    const api = window.__TIDEMARK__;
    const got = [];
    (async () => {
      const unlisten = await api.listen("account-state", (event) => got.push(event));
      await api.invoke("test_emit", { event: "account-state", payload: { state: "signed_out" } });
      await api.invoke("test_emit", { event: "other-event", payload: 1 });
      await new Promise((r) => setTimeout(r, 300));
      await unlisten();
      await api.invoke("test_emit", { event: "account-state", payload: { state: "removed" } });
      await new Promise((r) => setTimeout(r, 300));
      done(got);
    })().catch((error) => done({ error: String(error) }));
  )JS");
  ASSERT_TRUE(result) << result.error();
  // A script error comes back as an object, not an array, so this check fails first and shows the
  // error in its message.
  ASSERT_TRUE(result->is_array()) << result->dump();
  ASSERT_EQ(result->size(), 1u) << result->dump();
  EXPECT_EQ((*result)[0]["event"], "account-state");
  EXPECT_EQ((*result)[0]["payload"], json({{"state", "signed_out"}}));
}

// A loopback server counts every request it gets. The page then tries an image, a fetch, a
// WebSocket and a navigation to it. The count must stay at the single request made from the test
// itself.
TEST(Window, PageCannotReachTheNetwork) {
  httplib::Server server;
  std::atomic<int> requests{0};
  server.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
    ++requests;
    response.set_content("<p>reached</p>", "text/html");
  });
  // Binding to any free loopback port before listening makes the port known before the server
  // thread starts.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  // The server itself answers: a request from here reaches it.
  {
    httplib::Client client("127.0.0.1", port);
    // This first request sets the count to 1, the baseline the final check compares against.
    ASSERT_TRUE(client.Get("/check"));
    ASSERT_EQ(requests.load(), 1);
  }

  testing_::Sandbox sandbox;
  auto program = start(sandbox);
  ASSERT_TRUE(program);
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  // Each attempt writes only how it ended, so an attempt that neither loads nor fails leaves its
  // key unset and its check fails. One second is allowed for all of them to settle. The inline
  // data: image needs no network, so it shows that images load at all and that the blocked ones
  // were refused for their address.
  auto attempts = program->execute_async(R"JS(
    const [base, done] = arguments;
    const outcome = {};
    const image = new Image();
    image.onload = () => { outcome.image = "loaded"; };
    image.onerror = () => { outcome.image = "blocked"; };
    image.src = base + "/image.png";
    fetch(base + "/fetch").then(() => { outcome.fetch = "reached"; }, () => { outcome.fetch = "blocked"; });
    try {
      const socket = new WebSocket(base.replace("http", "ws") + "/socket");
      socket.onerror = () => { outcome.socket = "blocked"; };
      socket.onopen = () => { outcome.socket = "open"; };
    } catch (error) { outcome.socket = "blocked"; }
    const inline = new Image();
    inline.onload = () => { outcome.data = "loaded"; };
    inline.onerror = () => { outcome.data = "failed"; };
    inline.src = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
    setTimeout(() => done(outcome), 1000);
  )JS", json::array({base}));
  ASSERT_TRUE(attempts) << attempts.error();
  EXPECT_EQ((*attempts)["image"], "blocked");
  EXPECT_EQ((*attempts)["fetch"], "blocked");
  EXPECT_EQ((*attempts)["socket"], "blocked");
  EXPECT_EQ((*attempts)["data"], "loaded") << "data: addresses are not affected";
  // The page's content policy does not cover a top-level navigation: the rule list does.
  (void)program->execute("setTimeout(() => { location.href = arguments[0] + '/navigate'; }, 0); return true;",
                         json::array({base}));
  // The navigation is scheduled with setTimeout so that execute returns before the page unloads.
  // The 1.5 s sleep gives any request time to reach the server before the count is read.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(requests.load(), 1) << "a request from the page reached the loopback server";
  // A refused navigation does not end the program.
  EXPECT_TRUE(program->alive());
  server.stop();
  serving.join();
}

TEST(Window, SubFramesCannotInvokeCommands) {
  testing_::Sandbox sandbox;
  auto program = start(sandbox);
  ASSERT_TRUE(program);
  auto loaded = program->execute_async(R"JS(
    const done = arguments[0];
    const frame = document.createElement("iframe");
    frame.onload = () => done(true);
    frame.src = "tmdash://no-such-preview/";
    document.body.appendChild(frame);
  )JS");
  ASSERT_TRUE(loaded) << loaded.error();
  // WebDriver commands go to frame 0 until switch_to_parent, so the next script runs inside the
  // frame.
  ASSERT_TRUE(program->switch_to_frame(0));
  // The post names test_crash_main_thread. If that command ran, it would end the program, and the
  // alive() check below would catch it.
  auto inside = program->execute_async(R"JS(
    const done = arguments[0];
    const report = { bridge: typeof window.__TIDEMARK__, text: document.body ? document.body.innerText : "" };
    try { report.parent = typeof window.parent.__TIDEMARK__; } catch (error) { report.parent = "refused"; }
    const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tidemark;
    if (!handler) { report.call = "no handler"; done(report); }
    else handler.postMessage(JSON.stringify({ secret: "", cmd: "test_crash_main_thread", args: {} }))
      .then((reply) => { report.call = "answered " + reply; done(report); },
            (error) => { report.call = "refused"; done(report); });
  )JS");
  ASSERT_TRUE(inside) << inside.error();
  EXPECT_EQ((*inside)["bridge"], "undefined");
  EXPECT_EQ((*inside)["parent"], "refused");
  EXPECT_NE((*inside)["call"], json("answered")) << inside->dump();
  // Both outcomes count as refused: either the handler is not exposed in the frame, or it rejects
  // the call.
  EXPECT_TRUE((*inside)["call"] == "refused" || (*inside)["call"] == "no handler") << inside->dump();
  // This text shows that the frame did load a page from the tmdash scheme for the unknown preview.
  EXPECT_EQ((*inside)["text"], "This dashboard preview has closed.");
  ASSERT_TRUE(program->switch_to_parent());
  // The command did not run: the program is alive and the top frame still calls.
  EXPECT_TRUE(program->alive());
  EXPECT_TRUE(invoke(*program, "security_status").ok);
}

// Crashes the main thread through a test command and checks the marker file left in the logs
// folder and the two log lines of that run. It then checks that the next start reports the crash
// once and deletes the marker.
TEST(Window, FatalErrorOnTheMainThreadLeavesAMarkerThatTheNextStartReports) {
  testing_::Sandbox sandbox;
  {
    auto program = start(sandbox);
    ASSERT_TRUE(program);
    (void)program->execute("setTimeout(() => window.__TIDEMARK__.invoke('test_crash_main_thread'), 0); return true;");
    // The crash is fired from setTimeout so that the WebDriver execute call returns before the
    // program dies.
    ASSERT_TRUE(program->wait_exit(10s));
  }
  std::ifstream marker_file(sandbox.logs() / "crashed.json");
  ASSERT_TRUE(marker_file);
  std::string marker((std::istreambuf_iterator<char>(marker_file)), {});
  auto parsed = json::parse(marker);
  // The raw text must begin with version and then location, in that order. Parsing alone would not
  // check the order, and json::parse above already throws on text that is not JSON.
  EXPECT_TRUE(marker.starts_with(R"({"version":"0.12.0","location":")")) << marker;
  EXPECT_EQ(marker.back(), '}');
  std::string location = parsed["location"];
  EXPECT_TRUE(location.starts_with("desktop/src/shell_commands.cpp:")) << location;

  auto first_run = sandbox.log_lines();
  // The crashed run wrote exactly two lines. The second is the fatal panic, with the same location
  // as the marker.
  ASSERT_EQ(first_run.size(), 2u);
  EXPECT_EQ(first_run[1]["code"], "panic");
  EXPECT_EQ(first_run[1]["fatal"], true);
  EXPECT_EQ(first_run[1]["location"], location);

  auto program = start(sandbox);
  ASSERT_TRUE(program);
  auto lines = sandbox.log_lines();
  // The second start appends two lines: its own start, then the report of the previous crash.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2]["code"], "app_started");
  EXPECT_EQ(lines[3]["code"], "crashed_last_run");
  EXPECT_EQ(lines[3]["version"], "0.12.0");
  EXPECT_EQ(lines[3]["location"], location);
  // The marker is removed once it has been reported.
  EXPECT_FALSE(std::filesystem::exists(sandbox.logs() / "crashed.json"));
  program->stop();
  // Reported once: a third start has no crash to tell.
  program = start(sandbox);
  ASSERT_TRUE(program);
  auto third = sandbox.log_lines();
  // The last line is app_started, so no crashed_last_run line followed it.
  EXPECT_EQ(third.back()["code"], "app_started");
}

// With --background and scheduled work, the window starts hidden. A second launch exits with
// status 0 and makes the first program's window visible.
TEST(Window, BackgroundStartStaysHiddenWithScheduledWorkAndASecondLaunchShowsIt) {
  testing_::Sandbox sandbox;
  testing_::Launch launch;
  launch.args = {"--background"};
  launch.env = {{"TIDEMARK_STAND_IN_ACTIVE_SCHEDULE", "1"}};
  auto program = start(sandbox, launch);
  ASSERT_TRUE(program);
  // Half a second gives the window time to appear, if it were going to, before hidden is checked.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(visibility(*program), "hidden");

  // The second launch is expected to exit by itself within 15 s. Its page is not waited for,
  // because only its exit status is checked.
  auto second = testing_::run_program(sandbox, {.args = {"--background"}, .env = {}, .wait_for_page = false}, 15s);
  EXPECT_TRUE(second.exited);
  EXPECT_EQ(second.status, 0);
  EXPECT_TRUE(program->wait_until("document.visibilityState === 'visible'"));
  EXPECT_TRUE(program->alive());
}

TEST(Window, OtherStartsShowTheWindow) {
  // Without scheduled work a background start ends up like a normal one; an argument that only
  // resembles "--background" is not one.
  const std::vector<std::string> starts[] = {{"--background"}, {"--Background"}, {"--background=1"}};
  // Only the exact "--background" start runs without scheduled work, so it must still show its
  // window. The look-alike arguments run with scheduled work and also show, which proves they are
  // not read as the flag.
  for (const auto& args : starts) {
    testing_::Sandbox sandbox;
    testing_::Launch launch;
    launch.args = args;
    if (args[0] != "--background") launch.env = {{"TIDEMARK_STAND_IN_ACTIVE_SCHEDULE", "1"}};
    auto program = start(sandbox, launch);
    ASSERT_TRUE(program);
    EXPECT_TRUE(program->wait_until("document.visibilityState === 'visible'")) << args[0];
  }
}

// The restart command must lead to a second app_started line in the log within 15 s.
TEST(Window, RestartRunsTheProgramAgain) {
  testing_::Sandbox sandbox;
  auto program = start(sandbox);
  ASSERT_TRUE(program);
  (void)program->execute("setTimeout(() => window.__TIDEMARK__.invoke('plugin:process|restart'), 0); return true;");
  auto deadline = std::chrono::steady_clock::now() + 15s;
  std::size_t starts = 0;
  // The log is recounted from zero on each pass, every 100 ms, until two starts appear or the
  // deadline passes.
  while (std::chrono::steady_clock::now() < deadline && starts < 2) {
    starts = 0;
    for (const auto& line : sandbox.log_lines()) starts += line["code"] == "app_started" ? 1 : 0;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(starts, 2u);
}

// With scheduled work set, closing the main window hides the page but keeps the process running. A
// later plain launch exits with status 0 and makes the window visible again.
TEST(Window, ClosingMainHidesItWhileScheduledWorkKeepsTheProgramRunning) {
  testing_::Sandbox sandbox;
  auto program = start(sandbox, {.args = {}, .env = {{"TIDEMARK_STAND_IN_ACTIVE_SCHEDULE", "1"}}});
  ASSERT_TRUE(program);
  ASSERT_TRUE(program->wait_until("document.visibilityState === 'visible'"));
  // The reply arrives before the window hides, so the close is judged by waiting for hidden.
  EXPECT_EQ(invoke(*program, "test_close_main_window").text, "null");
  EXPECT_TRUE(program->wait_until("document.visibilityState === 'hidden'"));
  EXPECT_TRUE(program->alive());
  auto second = testing_::run_program(sandbox, {.args = {}, .env = {}, .wait_for_page = false}, 15s);
  EXPECT_EQ(second.status, 0);
  EXPECT_TRUE(program->wait_until("document.visibilityState === 'visible'"));
}

TEST(Window, ClosingMainWithoutScheduledWorkEndsTheProgram) {
  testing_::Sandbox sandbox;
  auto program = start(sandbox);
  ASSERT_TRUE(program);
  (void)program->execute("setTimeout(() => window.__TIDEMARK__.invoke('test_close_main_window'), 0); return true;");
  // The close is fired from setTimeout so that execute returns before the process goes away.
  // Without scheduled work, the process must then exit within 10 s.
  EXPECT_TRUE(program->wait_exit(10s));
}
