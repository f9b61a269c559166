// Model exchange types: JSON conversions and readers, tool-spec texts and request digests.
#include "bramble/core/event.hpp"
#include "bramble/core/model.hpp"
#include "bramble/core/sha256.hpp"

#include <gtest/gtest.h>

namespace bramble::core {
namespace {

using nlohmann::json;

// Builds one of each part kind: text, reasoning, tool call, tool result, and images both bare and
// carrying a digest and inline data. The round trip below therefore exercises every variant.
ModelRequest sample_request() {
  ModelRequest r;
  r.system = "You are helpful.";
  r.max_output_tokens = 32000;
  r.tools = {ToolSpec{"read_file", "Reads a file.", json::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})")}};
  r.messages = {
      Message{"user", {MessagePart::Text{"hi"}, MessagePart::Image{"a.png", std::nullopt, std::nullopt}}},
      Message{"assistant",
              {MessagePart::Reasoning{json{{"type", "bedrock_reasoning"}, {"redacted", "xx"}}},
               MessagePart::ToolCall{"c1", "read_file", json{{"path", "a.txt"}}}}},
      Message{"tool",
              {MessagePart::ToolResult{"c1", true, json{{"text", "abc"}}},
               MessagePart::Image{"b.png", std::string(64, 'f'), ImageData{"image/png", "AAAA"}}}},
  };
  return r;
}

TEST(ModelRequestJson, RoundTripsWithSortedMembers) {
  ModelRequest r = sample_request();
  json value = to_json(r);
  // rfind with position 0 is a prefix test. The compact text must begin with max_output_tokens and
  // then messages, which shows the members are written in sorted key order.
  EXPECT_EQ(compact_json(value).rfind(R"({"max_output_tokens":32000,"messages":[)", 0), 0u);
  std::vector<std::string> keys;
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"max_output_tokens", "messages", "system", "tools"}));
  auto back = model_request_from_json(value);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // Equality after reading back shows that optional image fields and the raw JSON in reasoning,
  // tool-call and tool-result parts survive the round trip.
  EXPECT_EQ(*back, r);
  // A bare image part has exactly "path" and "type".
  EXPECT_EQ(compact_json(to_json(MessagePart(MessagePart::Image{"a.png", std::nullopt, std::nullopt}))),
            R"({"path":"a.png","type":"image"})");
}

TEST(ModelRequestJson, OutputLimitMustFit32Bits) {
  json value = to_json(sample_request());
  // 4294967295 is the largest 32-bit unsigned value and is accepted. One more is refused, and so
  // are negative, fractional and string values, and each refusal names the member.
  value["max_output_tokens"] = 4294967295ull;
  ASSERT_TRUE(model_request_from_json(value).has_value());
  EXPECT_EQ(model_request_from_json(value)->max_output_tokens, 4294967295u);
  for (json bad : {json(4294967296ull), json(-1), json(1.5), json("10")}) {
    value["max_output_tokens"] = bad;
    auto r = model_request_from_json(value);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().member, "max_output_tokens");
  }
}

// Each case checks only that the error message contains its mention, not the full text.
TEST(ModelRequestJson, ReaderRefusals) {
  struct Case {
    const char* value;
    std::string mention;
  };
  // Each is a message part unless it starts with "R:" (a request).
  std::vector<Case> parts = {
      {R"({"type":"tool_result","id":"c","content":1})", "missing field `ok`"},
      {R"({"type":"Text","text":"x"})", "unknown variant `Text`, expected one of `text`, `reasoning`, `tool_call`, `tool_result`, `image`"},
      {R"({"text":"x"})", "missing field `type`"},
      {R"({"type":1,"text":"x"})", "invalid type"},
      {R"("text")", "invalid type"},
      {R"(["tool_call","c","n"])", "struct variant MessagePart::ToolCall with 3 elements"},
      {R"(["text","a","b"])", "fewer elements in array"},
      {R"({"type":"tool_result","id":"c","ok":"yes","content":1})", "ok"},
  };
  // Array forms are read by position: a tool_call array that is too short and a text array with an
  // extra element are both refused. A tool result whose ok is a string is refused with an error
  // that names ok.
  for (const auto& c : parts) {
    auto r = message_part_from_json(json::parse(c.value));
    ASSERT_FALSE(r.has_value()) << c.value;
    EXPECT_NE(r.error().message.find(c.mention), std::string::npos) << c.value << ": " << r.error().message;
  }
  // A request array with three elements is refused because four are expected, and a bare number is
  // not a request at all.
  EXPECT_NE(model_request_from_json(json::parse(R"(["s",[],[]])")).error().message.find("struct ModelRequest with 4 elements"),
            std::string::npos);
  EXPECT_NE(model_request_from_json(json(3)).error().message.find("struct ModelRequest"), std::string::npos);
  // A tool spec without input_schema is refused, and the error names the missing member.
  EXPECT_NE(tool_spec_from_json(json::parse(R"({"name":"n","description":"d"})")).error().message.find("input_schema"),
            std::string::npos);
  EXPECT_NE(image_data_from_json(json::parse(R"(["image/png"])")).error().message.find("struct ImageData with 2 elements"),
            std::string::npos);
}

// The readers ignore unknown members such as "extra" and accept nulls for the absent optional
// image fields in the array form. Object members may come in any order.
TEST(ModelRequestJson, LenientReads) {
  auto message = message_from_json(json::parse(R"({"role":"user","parts":[],"extra":true})"));
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->role, "user");
  auto image = message_part_from_json(json::parse(R"(["image","p",null,null])"));
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(*image, MessagePart(MessagePart::Image{"p", std::nullopt, std::nullopt}));
  auto text = message_part_from_json(json::parse(R"({"text":"x","type":"text"})"));
  EXPECT_EQ(*text, MessagePart(MessagePart::Text{"x"}));
}

// The spec's own members keep their declared order (name, description, input_schema), while the
// schema inside is written with sorted keys. The UTF-8 bytes and the slash pass through unescaped.
TEST(ToolSpecText, DeclaredOrderOutsideSortedInside) {
  ToolSpec a{"t", "d/\xC3\xA9", json::parse(R"({"type":"object","properties":{"b":1,"a":2}})")};
  EXPECT_EQ(tool_spec_json(a), "{\"name\":\"t\",\"description\":\"d/\xC3\xA9\",\"input_schema\":{\"properties\":{\"a\":2,\"b\":1},\"type\":\"object\"}}");
  std::vector<ToolSpec> specs = {a, ToolSpec{"u", "e", json::object()}};
  // A list joins each spec's text with commas inside brackets, and an empty schema is written as
  // {}.
  EXPECT_EQ(tool_specs_json(specs), "[" + tool_spec_json(a) + R"(,{"name":"u","description":"e","input_schema":{}}])");
  EXPECT_EQ(tool_specs_json({}), "[]");
}

// With no system text and no tools, both digests have fixed values. The checks further down tie
// them to sha256_hex of the system text and of tool_specs_json.
TEST(ModelRequestPrepared, DigestsOfSystemTextAndToolList) {
  auto empty = Event::model_request_prepared("", {});
  auto* digests = empty.get_if<Event::ModelRequestPrepared>();
  ASSERT_NE(digests, nullptr);
  EXPECT_EQ(digests->system_sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digests->tools_sha256, "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");

  // Schemas built with their members in another order give the same tools digest.
  json one = json::object(), other = json::object();
  // The two schemas get their members inserted in opposite orders. The tools digest is taken over
  // tool_specs_json, which writes schema keys sorted, so the order of insertion cannot change it.
  one["type"] = "object";
  one["required"] = json::array({"path"});
  other["required"] = json::array({"path"});
  other["type"] = "object";
  std::vector<ToolSpec> first = {ToolSpec{"read_file", "Reads.", one}};
  std::vector<ToolSpec> second = {ToolSpec{"read_file", "Reads.", json::parse(R"({"type":"object","required":["path"]})")}};
  auto a = Event::model_request_prepared("sys", first);
  auto b = Event::model_request_prepared("sys", second);
  EXPECT_EQ(a, b);
  // The tools digest is taken over the exact text tool_specs_json produces for the list.
  EXPECT_EQ(a.get_if<Event::ModelRequestPrepared>()->tools_sha256, sha256_hex(tool_specs_json(first)));
  // The system digest is of the text exactly as given, so a trailing space gives a different
  // event.
  EXPECT_EQ(a.get_if<Event::ModelRequestPrepared>()->system_sha256, sha256_hex("sys"));
  // Nothing is trimmed from the system text.
  EXPECT_NE(Event::model_request_prepared("sys ", first), a);
}

// Uuid::parse accepts uppercase and unhyphenated forms, and writing gives lowercase hyphenated
// text. Members come out in declared order, and the quote in the title is escaped.
TEST(FrontEndRecords, SessionMetaAndSandboxCaps) {
  SessionMeta meta{*Uuid::parse("AAAAAAAA-0000-4000-8000-000000000001"), *Uuid::parse("00000000000040008000000000000002"),
                   "T\"itle", "2026-01-01T00:00:00+00:00", 0, "2026-01-01T00:00:01+00:00"};
  EXPECT_EQ(write_session_meta(meta),
            R"({"id":"aaaaaaaa-0000-4000-8000-000000000001","project_id":"00000000-0000-4000-8000-000000000002","title":"T\"itle","started_at":"2026-01-01T00:00:00+00:00","last_seq":0,"last_active":"2026-01-01T00:00:01+00:00"})");
  EXPECT_EQ(write_session_metas({}), "[]");
  // Every capability flag is false, and only the detail sentence explains why.
  SandboxCaps caps{false, false, false, false, "Not applied: this build does not confine the app's own process"};
  EXPECT_EQ(write_sandbox_caps(caps),
            R"({"filesystem_read":false,"filesystem_write":false,"network_allowlist":false,"subprocess_isolation":false,"detail":"Not applied: this build does not confine the app's own process"})");
}

// to_failure followed by context wraps the model failure in an outer message. find<T> still
// reaches the typed cause through the chain and returns null for a type that is absent. chain_text
// joins the outer message and the inner one with ": ".
TEST(ModelErrors, FoundInTheChainAndShownByTheirSentence) {
  ModelFailure failure{ErrorKind::interrupted, std::nullopt, "the connection to Bedrock closed before the reply was complete"};
  Failure chain = failure.to_failure().context("the model call failed");
  ASSERT_NE(chain.find<ModelFailure>(), nullptr);
  EXPECT_EQ(chain.find<ModelFailure>()->kind, ErrorKind::interrupted);
  EXPECT_EQ(chain.find<AccountBlocked>(), nullptr);
  EXPECT_EQ(chain.chain_text(), "the model call failed: the connection to Bedrock closed before the reply was complete");
  // display returns the user-facing sentence, and to_failure uses that same sentence as its
  // message.
  AccountBlocked blocked{"unauthenticated", "Sign in to Tidemark to chat.", "r-1"};
  EXPECT_EQ(blocked.display(), "Sign in to Tidemark to chat.");
  EXPECT_EQ(blocked.to_failure().message, "Sign in to Tidemark to chat.");
}

}  // namespace
}  // namespace bramble::core
