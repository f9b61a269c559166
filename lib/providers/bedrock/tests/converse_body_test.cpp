/*
 * Checks how a ModelRequest becomes a Converse request body, both as exact bytes against stored
 * golden files and as parsed JSON. The helpers at the top build messages, parts and requests
 * tersely. expect_golden serializes a request through converse_body_bytes and compares the result
 * with a file, while the later tests call converse_body and messages directly. The model id chosen
 * in each test decides caching and extra request fields, so swapping a model changes the expected
 * output. TurnRepairs feeds turns straight through messages and compares each result with an
 * inline JSON string.
 */
#include "bramble/bedrock/converse_body.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace bramble::bedrock {
namespace {

using core::Message;
using core::MessagePart;
using core::ModelRequest;
using nlohmann::json;
using Part = MessagePart;

// Builds the request positionally, in the field order system, messages, tools, max_output_tokens,
// for call sites that do not use designated initializers.
ModelRequest make_request(std::string system, std::vector<Message> messages, std::vector<core::ToolSpec> tools,
                          std::uint32_t max_output_tokens) {
  return ModelRequest{std::move(system), std::move(messages), std::move(tools), max_output_tokens};
}

// Calls value() on the parse result, so a refused id throws std::bad_expected_access and fails the
// test rather than yielding a model.
Model model(const char* id) { return Model::parse(id).value(); }

Message msg(std::string role, std::vector<MessagePart> parts) { return Message{std::move(role), std::move(parts)}; }
Part text(std::string t) { return Part::Text{std::move(t)}; }
Part call(std::string id, std::string name, json args) { return Part::ToolCall{std::move(id), std::move(name), std::move(args)}; }
Part result(std::string id, bool ok, json content) { return Part::ToolResult{std::move(id), ok, std::move(content)}; }
Part reasoning(json payload) { return Part::Reasoning{std::move(payload)}; }
// The second Image field is always left empty here; only the path and the optional inline data
// vary between tests.
Part image(std::string path, std::optional<core::ImageData> data) {
  return Part::Image{std::move(path), std::nullopt, std::move(data)};
}

// Shared by several tests: read_file marks path as required while web_search requires nothing, so
// both schema shapes reach the golden files.
const std::vector<core::ToolSpec> kTools = {
    {"read_file", "Reads a file of the project.",
     json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}, {"required", {"path"}}}},
    {"web_search", "Searches the web.", json{{"type", "object"}, {"properties", {{"query", {{"type", "string"}}}}}}},
};

// The body must equal the golden file byte for byte. BEDROCK_UPDATE_GOLDEN=1 rewrites the
// files; they are then read and checked by hand before they are committed.
void expect_golden(const std::string& name, const ModelRequest& request, const Model& m) {
  // The test name picks the file and also labels any mismatch.
  const std::string path = std::string(BEDROCK_GOLDEN_DIR) + "/" + name + ".json";
  const std::string body = converse_body_bytes(request, m);
  if (std::getenv("BEDROCK_UPDATE_GOLDEN")) {
    // In update mode the fresh body is written with a trailing newline and the comparison below
    // still runs, so it passes against what was just written.
    std::ofstream(path, std::ios::binary) << body << '\n';
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream golden;
  golden << in.rdbuf();
  std::string expected = golden.str();
  // One trailing newline is stripped so a golden file may end with a newline, as update mode
  // writes it, while the body has none; any further trailing newline still fails the comparison.
  if (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(body, expected) << name;
}

// A tool call and its result are present while no tools are offered, so this file pins the
// no-tools rendering; the result content is a string holding double quotes, which must survive
// escaping.
TEST(ConverseGolden, NoTools) {
  ModelRequest request{
      .system = "You are Tidemark.",
      .messages = {msg("user", {text("What is in notes.md?")}),
                   msg("assistant", {text("Let me look."), call("t1", "read_file", {{"path", "notes.md"}})}),
                   msg("tool", {result("t1", true, "\"quoted\" text")}),
                   msg("assistant", {text("It holds a quote.")}),
                   msg("user", {text("Thanks!")})},
      .tools = {},
      .max_output_tokens = 4096};
  expect_golden("no_tools", request, model("au.anthropic.claude-sonnet-4-6"));
}

// Covers a signed reasoning part ahead of two calls, a call whose arguments are the bare number 3
// rather than an object, and a failed result next to a successful one.
TEST(ConverseGolden, Tools) {
  ModelRequest request{
      .system = "You are Tidemark.",
      .messages = {msg("user", {text("Search for tides and read tides.md.")}),
                   msg("assistant", {reasoning({{"type", "bedrock_reasoning"}, {"text", "Two calls."}, {"signature", "sig-1"}}),
                                     call("t1", "web_search", {{"query", "tides"}}), call("t2", "read_file", 3)}),
                   msg("tool", {result("t1", true, {{"results", json::array()}}), result("t2", false, "no such file")}),
                   msg("user", {text("And now?")})},
      .tools = kTools,
      .max_output_tokens = 8000};
  expect_golden("tools", request, model("au.anthropic.claude-sonnet-4-6"));
}

// With an empty system prompt and no tools the body has no system or tool section (see the bare
// case below), so this file isolates where cache points fall across five alternating turns.
TEST(ConverseGolden, ThreeUserTurnsCacheTheLastTwo) {
  ModelRequest request{.system = "",
                       .messages = {msg("user", {text("one")}), msg("assistant", {text("1")}), msg("user", {text("two")}),
                                    msg("assistant", {text("2")}), msg("user", {text("three")})},
                       .tools = {},
                       .max_output_tokens = 1000};
  expect_golden("three_user_turns", request, model("au.anthropic.claude-sonnet-4-5"));
}

// Call a gets no result, result zz matches no call, and the tool turn carries text and an image
// after its results; the final assistant call c is also unanswered.
TEST(ConverseGolden, UnansweredToolUsesGetNeverRanResults) {
  ModelRequest request{
      .system = "sys",
      .messages = {msg("user", {text("Do both.")}),
                   msg("assistant", {call("a", "read_file", {{"path", "a"}}), call("b", "read_file", {{"path", "b"}})}),
                   msg("tool", {result("b", true, "B"), result("zz", true, {{"stray", true}}), text("after the stray"),
                                image("shot.png", core::ImageData{"image/png", "iVBORw0KGgo="})}),
                   msg("assistant", {text("One more."), call("c", "web_search", {{"query", "q"}})})},
      .tools = kTools,
      .max_output_tokens = 2000};
  expect_golden("unanswered_tool_uses", request, model("au.anthropic.claude-sonnet-4-5"));
}

// Uses a model whose caching flag is off, so no cache points appear; c.jpg has no inline data, and
// one image sits in an assistant turn.
TEST(ConverseGolden, Images) {
  ModelRequest request{
      .system = "",
      .messages = {msg("user", {text("Look:"), image("a.png", core::ImageData{"image/png", "iVBORw0KGgo="}),
                                image("b.bmp", core::ImageData{"image/bmp", "Qk0="}), image("c.jpg", std::nullopt)}),
                   msg("assistant", {call("s", "read_file", {{"path", "d.webp"}})}),
                   msg("tool", {result("s", true, ""), text("the picture:"),
                                image("d.webp", core::ImageData{"image/webp", "UklGRg=="})}),
                   msg("assistant", {image("e.gif", core::ImageData{"image/gif", "R0lGOD=="})})},
      .tools = kTools,
      .max_output_tokens = 500};
  expect_golden("images", request, model("au.meta.llama3-70b"));
}

// The default id is a non-caching model, so bodies built with it carry no cache points unless
// another id is passed.
json body_of(ModelRequest request, const char* id = "au.meta.llama3-70b") {
  return converse_body(request, model(id));
}

TEST(ConverseBody, OptionalSectionsAndCachePoints) {
  // Empty system, no messages and no tools leave only inferenceConfig and an empty messages array:
  // optional sections are left out, not sent empty.
  const json bare = body_of(make_request("", {}, {}, 7));
  EXPECT_EQ(bare, (json{{"inferenceConfig", {{"maxTokens", 7}}}, {"messages", json::array()}}));

  const json cached = body_of(ModelRequest{.system = "s", .messages = {msg("user", {text("hi")})}, .tools = {kTools[0]},
                                           .max_output_tokens = 1},
                              "au.anthropic.claude-sonnet-4-5");
  // With a caching model, a cache point is appended after the system text, after the last tool
  // spec and at the end of the last user message's content.
  const json point = {{"cachePoint", {{"type", "default"}}}};
  EXPECT_EQ(cached["system"], json::array({{{"text", "s"}}, point}));
  EXPECT_EQ(cached["toolConfig"]["tools"].back(), point);
  EXPECT_EQ(cached["messages"], json::parse(R"json([{"content":[{"text":"hi"},{"cachePoint":{"type":"default"}}],"role":"user"}])json"));
  // sonnet-4-5 is not adaptive in the model table, so no extra fields appear; opus-4-6 is, and
  // gets them even for a default-built request.
  EXPECT_FALSE(cached.contains("additionalModelRequestFields"));
  EXPECT_TRUE(body_of(ModelRequest{}, "au.anthropic.claude-opus-4-6").contains("additionalModelRequestFields"));
}

TEST(ConverseBody, TurnRepairs) {
  // Each case carries a description used as the failure label, the turns in, whether tools are
  // offered, and the exact expected message list as JSON text.
  struct Case {
    const char* name;
    std::vector<Message> messages;
    bool tools;
    const char* expected;
  };
  // A reasoning payload that is kept: the bedrock_reasoning type plus a signature; a later case
  // drops payloads lacking either.
  const json sig = {{"type", "bedrock_reasoning"}, {"text", "t"}, {"signature", "s"}};
  // Worked example from the last case: an empty string result becomes "(empty)", the array [1] and
  // null are sent as their JSON text, and braced {} arguments, which make a null json, are wrapped
  // as {"input":null}, while json::object() arguments in the case before stay {}.
  const Case cases[] = {
      {"reasoning-only assistant turn vanishes and the user turns merge",
       {msg("user", {text("a")}), msg("assistant", {reasoning(sig)}), msg("user", {text("b")})},
       false,
       R"json([{"content":[{"text":"a"},{"text":"b"}],"role":"user"}])json"},
      {"trailing reasoning dropped; the last assistant turn gets the stopped note",
       {msg("user", {text("a")}), msg("assistant", {text("x"), reasoning(sig)})},
       false,
       R"json([{"content":[{"text":"a"}],"role":"user"},{"content":[{"text":"x"}],"role":"assistant"},{"content":[{"text":"[Conversation note: the assistant's reply above stopped before it finished. Continue from where it breaks off.]"}],"role":"user"}])json"},
      {"a first assistant turn gets the earlier-messages note",
       {msg("assistant", {text("x")}), msg("user", {text("a")})},
       false,
       R"json([{"content":[{"text":"[Conversation note: earlier messages are not shown.]"}],"role":"user"},{"content":[{"text":"x"}],"role":"assistant"},{"content":[{"text":"a"}],"role":"user"}])json"},
      {"reasoning without a signature, of another type, or outside the assistant is dropped; empty text too",
       {msg("user", {text(""), reasoning(sig), text("a")}),
        msg("assistant", {reasoning({{"type", "bedrock_reasoning"}, {"text", "t"}}), reasoning({{"type", "other"}, {"signature", "s"}}), text("x")}),
        msg("user", {text("b")})},
       false,
       R"json([{"content":[{"text":"a"}],"role":"user"},{"content":[{"text":"x"}],"role":"assistant"},{"content":[{"text":"b"}],"role":"user"}])json"},
      {"redacted reasoning is sent as redactedContent",
       {msg("user", {text("a")}), msg("assistant", {reasoning({{"type", "bedrock_reasoning"}, {"redacted", "R"}, {"signature", "s"}}), text("x")}),
        msg("user", {text("b")})},
       false,
       R"json([{"content":[{"text":"a"}],"role":"user"},{"content":[{"reasoningContent":{"redactedContent":"R"}},{"text":"x"}],"role":"assistant"},{"content":[{"text":"b"}],"role":"user"}])json"},
      {"without tools calls and results become text, a JSON text result keeps its quotes",
       {msg("assistant", {call("1", "read_file", {{"path", "p"}})}), msg("tool", {result("1", false, "gone")})},
       false,
       R"json([{"content":[{"text":"[Conversation note: earlier messages are not shown.]"}],"role":"user"},{"content":[{"text":"[Called the read_file tool with {\"path\":\"p\"}]"}],"role":"assistant"},{"content":[{"text":"[Tool error: \"gone\"]"}],"role":"user"}])json"},
      {"a tool use at the very end is answered by never-ran results and no note",
       {msg("user", {text("a")}), msg("assistant", {call("1", "read_file", json::object())})},
       true,
       R"json([{"content":[{"text":"a"}],"role":"user"},{"content":[{"toolUse":{"input":{},"name":"read_file","toolUseId":"1"}}],"role":"assistant"},{"content":[{"toolResult":{"content":[{"json":{"error":"This tool call never ran: the turn was interrupted before it executed. Call the tool again if it is still needed."}}],"status":"error","toolUseId":"1"}}],"role":"user"}])json"},
      {"results of every JSON kind",
       {msg("user", {text("a")}), msg("assistant", {call("1", "t", {}), call("2", "t", {}), call("3", "t", {})}),
        msg("tool", {result("1", true, ""), result("2", true, json::array({1})), result("3", true, nullptr)})},
       true,
       R"json([{"content":[{"text":"a"}],"role":"user"},{"content":[{"toolUse":{"input":{"input":null},"name":"t","toolUseId":"1"}},{"toolUse":{"input":{"input":null},"name":"t","toolUseId":"2"}},{"toolUse":{"input":{"input":null},"name":"t","toolUseId":"3"}}],"role":"assistant"},{"content":[{"toolResult":{"content":[{"text":"(empty)"}],"toolUseId":"1"}},{"toolResult":{"content":[{"text":"[1]"}],"toolUseId":"2"}},{"toolResult":{"content":[{"text":"null"}],"toolUseId":"3"}}],"role":"user"}])json"},
  };
  for (const auto& c : cases) {
    // Only the tools flag varies; the third argument is false in every case. The list is converted
    // to json so it compares structurally with the parsed expectation.
    const auto list = messages(c.messages, c.tools, false);
    EXPECT_EQ(json(list), json::parse(c.expected)) << c.name;
  }
}

}  // namespace
}  // namespace bramble::bedrock
