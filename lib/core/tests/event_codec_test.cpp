// The stored JSON text of events: byte-exact writing, the object and array forms, member
// classes and the decoding errors.
#include "bramble/core/event.hpp"
#include "bramble/core/model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bramble::core {
namespace {

using nlohmann::json;
using namespace std::chrono;

// Lowercase UUID text; the lenient-reading test writes it in uppercase to show it is written back
// lowercase.
const char* kProject = "6f1c2a7e-0b1d-4c3e-9f00-1a2b3c4d5e6f";

// The text is a valid UUID, so the optional from parse holds a value here.
Uuid project_id() { return *Uuid::parse(kProject); }

// One populated event of every kind, in declared order.
std::vector<Event> one_of_each_kind() {
  // A scheduled time with a 120 ms fraction; the run's since value is one week before it.
  UtcTime due = sys_days{2026y / 3 / 4} + 5h + 6min + 7s + 120ms;
  // The card and answers are ordered_json, and the reading test shows a card keeping its members
  // as written, z before a, while plain json payloads such as tool arguments are written with
  // sorted keys.
  CardPayload card{nlohmann::ordered_json::parse(
      R"({"catalogue_version":1,"components":[{"kind":"text_field","id":"a","label":"Name"}],"fallback":"Name?"})")};
  AnswersPayload answers{nlohmann::ordered_json::parse(
      R"({"answers":[{"id":"a","value":"Ann","skipped":false}],"skipped_all":false})")};
  // The order must follow EventTag's declared order, since the first test compares each sample's
  // tag with its index in this list.
  return {
      Event::SessionStarted{project_id(), "desktop-user", "0.12.0", "model-x", "eu"},
      Event::UserMessage{"hello", {FileRef{"attachments/a.png", std::string(64, 'a')}, FileRef{"b.txt", std::nullopt}}},
      Event::SessionRenamed{"Weekly report"},
      Event::ScheduledRunStarted{"task-1", "run-1", "Weekly", due, due - hours{24 * 7}},
      Event::TaskRunStarted{"task-1", "run-2", "Weekly"},
      Event::SkillInvoked{"summarise", "the file", "body text", false, true},
      Event::AssistantText{"Here you go"},
      Event::AssistantThinking{true, std::nullopt},
      Event::AssistantReasoning{json{{"type", "bedrock_reasoning"}, {"text", "t"}, {"signature", "s"}}},
      Event::ModelRequestPrepared{std::string(64, '1'), std::string(64, '2')},
      Event::ToolCall{"call-1", "read_file", json{{"path", "a.txt"}}},
      Event::ToolResult{"call-1", true, json{{"text", "abc"}}, {Provenance{"/p/a.txt", std::string(64, 'c'), std::vector<std::uint32_t>{1, 3}}}},
      Event::HookDecision{HookPoint::pre_tool_call, "call-1", HookDecision::deny("no"), std::nullopt},
      Event::ApprovalRequested{"call-2", "email_send", "Send a mail", FileRef{"out.docx", std::nullopt}, "asked for",
                               {"This action always needs your approval"}, json{{"account", "a@b"}}, json{{"to", "x"}}, true},
      Event::ApprovalResolved{"call-2", true, "desktop-user", std::nullopt, json{{"subject", "s"}}},
      Event::ExecutionStarted{"call-2"},
      Event::QuestionAsked{"call-3", card, true},
      Event::QuestionAnswered{"call-3", answers},
      Event::TaskListUpdated{json::array({json{{"title", "a"}, {"state", "pending"}}})},
      Event::FileStaged{"a.txt", 1700000000, std::string(64, 'd')},
      Event::FileWritten{"out.pdf", std::string(64, 'e'), 1234, FileRef{".tidemark/trash/out.pdf", std::nullopt}},
      Event::FileRenamed{"a.txt", "b.txt"},
      Event::FileTrashed{"b.txt", ".tidemark/trash/b.txt"},
      Event::MemoryUpdated{"memory.md", "+fact", true},
      Event::OutsideContentLoaded{"dashboard_refresh"},
      Event::Usage{100, 20, 30, 40, 50, 60},
      Event::Compaction{3, 9, "cleared"},
      Event::Error{ErrorKind::network, "the connection failed", true, "req-1"},
      Event::TurnEnded{TurnEndReason::awaiting_approval},
      Event::SessionEnded{},
  };
}

// For each kind the written text starts with its type member, reads back to an equal event, is
// written again to the same bytes, and no strict prefix of it reads at all.
TEST(EventWriting, EveryKindStartsWithItsTagAndReadsBackEqual) {
  auto events = one_of_each_kind();
  // A new kind without a sample here makes the sizes differ and stops the test.
  ASSERT_EQ(events.size(), kEventKindCount);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& event = events[i];
    ASSERT_EQ(static_cast<std::size_t>(event.tag()), i) << "sample out of declared order";
    std::string text = write_event(event);
    SCOPED_TRACE(text);
    std::string prefix = "{\"type\":\"" + std::string(tag_name(event.tag())) + "\"";
    // session_ended has no members, so its whole text is known exactly; for the others, rfind from
    // position 0 checks only that the text starts with the type member and a comma.
    if (event.tag() == EventTag::session_ended) {
      EXPECT_EQ(text, "{\"type\":\"session_ended\"}");
    } else {
      EXPECT_EQ(text.rfind(prefix + ",", 0), 0u);
    }
    auto back = read_event(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, event);
    // Writing what was read gives the same bytes, so a stored line is never rewritten differently.
    EXPECT_EQ(write_event(*back), text);
    // A cut-off text never reads as a partial event.
    for (std::size_t cut = 0; cut < text.size(); ++cut)
      EXPECT_FALSE(read_event(std::string_view(text).substr(0, cut)).has_value()) << cut;
  }
}

TEST(EventWriting, ExactTexts) {
  struct Case {
    Event event;
    std::string text;
  };
  UtcTime t = sys_days{2026y / 1 / 2} + 3h + 4min + 5s;
  // An absent optional is written as null for most members (text, preview, note, region, sha256,
  // mtime, replaced), but Error leaves out request_id and QuestionAsked leaves out card and
  // tainted when they are empty. ApprovalRequested with no reasons, resolved or args and tainted
  // false writes none of those members. The keys of plain json payloads come out sorted, as
  // {"b":1,"a":2} becomes a then b. Times are UTC with Z, and a fraction appears only when it is
  // not zero: 500 ms is written as .500 and 1 µs as .000001.
  std::vector<Case> cases = {
      {Event::AssistantThinking{true, std::nullopt}, R"({"type":"assistant_thinking","redacted":true,"text":null})"},
      {Event::ToolCall{"1", "f", json::parse(R"({"b":1,"a":2})")}, R"({"type":"tool_call","id":"1","name":"f","args":{"a":2,"b":1}})"},
      {Event::ApprovalRequested{"1", "k", "s", std::nullopt, "", {}, std::nullopt, std::nullopt, false},
       R"({"type":"approval_requested","id":"1","kind":"k","summary":"s","preview":null,"justification":""})"},
      {Event::ApprovalResolved{"1", false, "desktop-user", std::nullopt, std::nullopt},
       R"({"type":"approval_resolved","id":"1","approved":false,"by":"desktop-user","note":null})"},
      {Event::Error{ErrorKind::context_overflow, "too long", false, std::nullopt},
       R"({"type":"error","kind":"context_overflow","message":"too long","recoverable":false})"},
      {Event::Error{ErrorKind::server_busy, "busy", true, "r-9"},
       R"({"type":"error","kind":"server_busy","message":"busy","recoverable":true,"request_id":"r-9"})"},
      {Event::SessionStarted{project_id(), "desktop-user", "0.1.0", "m", std::nullopt},
       std::string(R"({"type":"session_started","project":")") + kProject +
           R"(","user":"desktop-user","app_version":"0.1.0","model":"m","region":null})"},
      {Event::ToolResult{"1", true, json{{"x", 1}}, {Provenance{"x", std::nullopt, std::nullopt}}},
       R"({"type":"tool_result","id":"1","ok":true,"content":{"x":1},"provenance":[{"path":"x","sha256":null,"pages":null}]})"},
      {Event::ToolResult{"1", false, json{{"error", "e"}}, {}},
       R"({"type":"tool_result","id":"1","ok":false,"content":{"error":"e"},"provenance":[]})"},
      {Event::HookDecision{HookPoint::pre_tool_call, "c1", HookDecision::deny("not allowed"), std::nullopt},
       R"({"type":"hook_decision","point":"pre_tool_call","tool_id":"c1","decision":{"type":"deny","value":"not allowed"},"reason":null})"},
      {Event::HookDecision{HookPoint::pre_model_call, std::nullopt, HookDecision::rewrite(json{{"changed", json::array()}, {"changed_count", 0}}), std::nullopt},
       R"({"type":"hook_decision","point":"pre_model_call","tool_id":null,"decision":{"type":"rewrite","value":{"changed":[],"changed_count":0}},"reason":null})"},
      {Event::FileStaged{"a", std::nullopt, "d"}, R"({"type":"file_staged","path":"a","mtime":null,"sha256":"d"})"},
      {Event::FileWritten{"a", "d", 0, std::nullopt}, R"({"type":"file_written","path":"a","sha256":"d","bytes":0,"replaced":null})"},
      {Event::MemoryUpdated{"m", "d", false}, R"({"type":"memory_updated","path":"m","diff":"d","approved":false})"},
      {Event::QuestionAsked{"q", std::nullopt, false}, R"({"type":"question_asked","id":"q"})"},
      {Event::QuestionAnswered{"q", std::nullopt}, R"({"type":"question_answered","id":"q"})"},
      {Event::ScheduledRunStarted{"t", "r", "n", t, std::nullopt},
       R"({"type":"scheduled_run_started","task_id":"t","run_id":"r","task_name":"n","scheduled_for":"2026-01-02T03:04:05Z","since":null})"},
      {Event::ScheduledRunStarted{"t", "r", "n", t + 500ms, t + 1us},
       R"({"type":"scheduled_run_started","task_id":"t","run_id":"r","task_name":"n","scheduled_for":"2026-01-02T03:04:05.500Z","since":"2026-01-02T03:04:05.000001Z"})"},
      {Event::TaskListUpdated{nullptr}, R"({"type":"task_list_updated","tasks":null})"},
      {Event::AssistantText{"caf\xC3\xA9 \xE6\x97\xA5 / \"q\" \\ \t\n\x01"},
       "{\"type\":\"assistant_text\",\"text\":\"caf\xC3\xA9 \xE6\x97\xA5 / \\\"q\\\" \\\\ \\t\\n\\u0001\"}"},
      {Event::AssistantReasoning{json{{"i", -3}, {"u", 18446744073709551615ull}, {"f", 1.5}, {"g", 1.0}, {"h", 1e300}, {"k", 1.5e-7}, {"m", 1e21}, {"n", 100.0}}},
       R"({"type":"assistant_reasoning","payload":{"f":1.5,"g":1.0,"h":1e300,"i":-3,"k":1.5e-7,"m":1e21,"n":100.0,"u":18446744073709551615}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_event(c.event), c.text);
    auto back = read_event(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error().message;
    EXPECT_EQ(*back, c.event) << c.text;
  }
}

// Texts that read, and the text written back for them.
TEST(EventReading, LenientFormsAndDefaults) {
  struct Case {
    const char* text;
    std::string written;
  };
  std::string upper_project = kProject;
  for (char& c : upper_project) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Missing members with defaults are filled in: empty strings for the two request hashes, 0 for
  // total_ms, false for approved, null for optional fields. An error kind of "Network" reads as
  // unknown, while the object form {"network":null} reads as network; turn_ended reasons accept
  // "Limit" and {"AwaitingUser":{}}. Attachments and provenance accept an object or an array per
  // entry, a duplicate member inside args keeps the last value, and an offset time is converted to
  // UTC, 14:04+11:00 becoming 03:04Z. In array form the values fill the fields in declared order,
  // and trailing optional fields take their defaults.
  std::vector<Case> cases = {
      // "type" anywhere; unknown members of any type ignored and dropped.
      {R"({"title":"x","note":1,"type":"session_renamed","more":{"a":[1,{"b":null}]}})", R"({"type":"session_renamed","title":"x"})"},
      {" \t\r\n{\"type\":\"session_ended\",\"x\":[1,2]} \n", R"({"type":"session_ended"})"},
      {R"({"type":"model_request_prepared","system":"s","tools":[]})", R"({"type":"model_request_prepared","system_sha256":"","tools_sha256":""})"},
      {R"({"type":"usage","input":1,"output":2,"cache_read":3,"cache_write":4,"latency_ms":5})",
       R"({"type":"usage","input":1,"output":2,"cache_read":3,"cache_write":4,"latency_ms":5,"total_ms":0})"},
      {R"({"type":"memory_updated","path":"p","diff":"d"})", R"({"type":"memory_updated","path":"p","diff":"d","approved":false})"},
      {R"({"type":"assistant_thinking","redacted":false})", R"({"type":"assistant_thinking","redacted":false,"text":null})"},
      {R"({"type":"error","kind":"Network","message":"m","recoverable":true,"request_id":null})",
       R"({"type":"error","kind":"unknown","message":"m","recoverable":true})"},
      {R"({"type":"error","kind":"a_later_kind","message":"m","recoverable":true})", R"({"type":"error","kind":"unknown","message":"m","recoverable":true})"},
      {R"({"type":"error","kind":{"network":null},"message":"m","recoverable":true})", R"({"type":"error","kind":"network","message":"m","recoverable":true})"},
      {R"({"type":"turn_ended","reason":"Limit"})", R"({"type":"turn_ended","reason":"limit"})"},
      {R"({"type":"turn_ended","reason":{"AwaitingUser":{}}})", R"({"type":"turn_ended","reason":"awaiting_user"})"},
      {R"({"type":"file_written","path":"p","sha256":"d","bytes":0})", R"({"type":"file_written","path":"p","sha256":"d","bytes":0,"replaced":null})"},
      {R"({"type":"file_staged","path":"p","sha256":"d"})", R"({"type":"file_staged","path":"p","mtime":null,"sha256":"d"})"},
      {R"({"type":"approval_requested","id":"1","kind":"k","summary":"s","justification":"","resolved":null,"args":null,"reasons":[]})",
       R"({"type":"approval_requested","id":"1","kind":"k","summary":"s","preview":null,"justification":""})"},
      {R"({"type":"approval_resolved","id":"1","approved":true,"by":"desktop-user","choice":null})",
       R"({"type":"approval_resolved","id":"1","approved":true,"by":"desktop-user","note":null})"},
      {R"({"type":"user_message","text":"hi","attachments":[{"path":"a"},["b",null]]})",
       R"({"type":"user_message","text":"hi","attachments":[{"path":"a","sha256":null},{"path":"b","sha256":null}]})"},
      {R"({"type":"tool_result","id":"1","ok":true,"content":null,"provenance":[{"path":"x"},["y","ab",[2]]]})",
       R"({"type":"tool_result","id":"1","ok":true,"content":null,"provenance":[{"path":"x","sha256":null,"pages":null},{"path":"y","sha256":"ab","pages":[2]}]})"},
      {R"({"type":"tool_call","id":"1","name":"f","args":{"a":1,"a":2}})", R"({"type":"tool_call","id":"1","name":"f","args":{"a":2}})"},
      {R"({"type":"tool_call","id":"1","name":"f","args":"just text"})", R"({"type":"tool_call","id":"1","name":"f","args":"just text"})"},
      {R"({"type":"hook_decision","point":{"pre_model_call":null},"decision":{"value":null,"type":"allow"}})",
       R"({"type":"hook_decision","point":"pre_model_call","tool_id":null,"decision":{"type":"allow"},"reason":null})"},
      {R"({"type":"hook_decision","point":"session_turn_start","decision":["rewrite",{"a":1}]})",
       R"({"type":"hook_decision","point":"session_turn_start","tool_id":null,"decision":{"type":"rewrite","value":{"a":1}},"reason":null})"},
      {R"({"type":"scheduled_run_started","task_id":"t","run_id":"r","task_name":"n","scheduled_for":"2026-01-02T14:04:05+11:00"})",
       R"({"type":"scheduled_run_started","task_id":"t","run_id":"r","task_name":"n","scheduled_for":"2026-01-02T03:04:05Z","since":null})"},
      {R"({"type":"question_asked","id":"q","card":{"z":1,"a":[{"kind":"choice","id":"c"}]},"tainted":false})",
       R"({"type":"question_asked","id":"q","card":{"z":1,"a":[{"kind":"choice","id":"c"}]}})"},
      // Array forms.
      {R"(["turn_ended","complete"])", R"({"type":"turn_ended","reason":"complete"})"},
      {R"(["session_renamed","t"])", R"({"type":"session_renamed","title":"t"})"},
      {R"(["session_ended"])", R"({"type":"session_ended"})"},
      {R"(["error","network","m",true])", R"({"type":"error","kind":"network","message":"m","recoverable":true})"},
      {R"(["scheduled_run_started","t","r","n","2026-01-02T03:04:05Z"])",
       R"({"type":"scheduled_run_started","task_id":"t","run_id":"r","task_name":"n","scheduled_for":"2026-01-02T03:04:05Z","since":null})"},
      {R"(["memory_updated","p","d"])", R"({"type":"memory_updated","path":"p","diff":"d","approved":false})"},
      {R"(["model_request_prepared"])", R"({"type":"model_request_prepared","system_sha256":"","tools_sha256":""})"},
      {R"(["usage",1,2,3,4,5])", R"({"type":"usage","input":1,"output":2,"cache_read":3,"cache_write":4,"latency_ms":5,"total_ms":0})"},
      {R"(["approval_requested","1","k","s",null,""])",
       R"({"type":"approval_requested","id":"1","kind":"k","summary":"s","preview":null,"justification":""})"},
  };
  // An uppercase project UUID reads, and is written back in lowercase with region null added.
  std::string upper = std::string(R"({"type":"session_started","project":")") + upper_project +
                      R"(","user":"desktop-user","app_version":"1","model":"m"})";
  std::string lower = std::string(R"({"type":"session_started","project":")") + kProject +
                      R"(","user":"desktop-user","app_version":"1","model":"m","region":null})";
  // c_str points into upper, which lives until the end of the test and so outlasts the loop that
  // reads the cases.
  cases.push_back({upper.c_str(), lower});
  for (const auto& c : cases) {
    auto event = read_event(c.text);
    ASSERT_TRUE(event.has_value()) << c.text << ": " << event.error().message;
    EXPECT_EQ(write_event(*event), c.written) << c.text;
  }
}

TEST(EventReading, RefusalsNameTheirCause) {
  struct Case {
    std::string text;
    std::string code;
    std::vector<std::string> mentions;  // texts the message must hold
  };
  std::string kUuid = kProject;
  // Syntax covers empty, blank, cut-off and non-JSON text; wrong_type covers a top-level string,
  // number or null; an empty array has no tag. A null where a string or list is required, and a
  // number given as 1.5 or "1", are invalid_type, while -1 for a count is invalid_value. For a bad
  // turn_ended reason the message lists the accepted spellings, both forms such as `Complete` and
  // `complete`. In array form the message names the number of values found and the full field
  // count, with too many values reported as "fewer elements in array".
  std::vector<Case> cases = {
      {"", "syntax", {}},
      {"   ", "syntax", {}},
      {R"({"type":"session_ended")", "syntax", {}},
      {"not json", "syntax", {}},
      {R"("session_ended")", "wrong_type", {}},
      {"42", "wrong_type", {}},
      {"null", "wrong_type", {}},
      {R"({"type":"session_ended"} {})", "trailing_characters", {}},
      {R"({"type":"session_ended"}x)", "trailing_characters", {}},
      {R"({"type":null})", "invalid_type", {"type"}},
      {R"({"type":7})", "invalid_type", {"type"}},
      {R"({"title":"x"})", "missing_tag", {"type"}},
      {"[]", "missing_tag", {}},
      {R"({"type":"session_ended","type":"session_ended"})", "duplicate_tag", {"type"}},
      {R"({"type":"session_renamed","title":"a","title":"b"})", "duplicate_member", {"session_renamed", "title"}},
      {R"({"type":"session_started","project":")" + kUuid + R"(","app_version":"1","model":"m"})", "missing_member",
       {"session_started", "user"}},
      {R"({"type":"session_started","project":"nope","user":"u","app_version":"1","model":"m"})", "invalid_value", {"project"}},
      {R"({"type":"user_message","text":"hi"})", "missing_member", {"attachments"}},
      {R"({"type":"user_message","text":"hi","attachments":[{"sha256":null}]})", "missing_member", {"attachments", "path"}},
      {R"({"type":"user_message","text":"hi","attachments":[["a"]]})", "invalid_length", {"struct FileRef with 2 elements"}},
      {R"({"type":"user_message","text":null,"attachments":[]})", "invalid_type", {"text"}},
      {R"({"type":"tool_result","id":"1","ok":true,"content":1})", "missing_member", {"provenance"}},
      {R"({"type":"tool_result","id":"1","ok":true,"content":1,"provenance":null})", "invalid_type", {"provenance"}},
      {R"({"type":"tool_result","id":"1","ok":true,"content":1,"provenance":[{"sha256":"x"}]})", "missing_member", {"path"}},
      {R"({"type":"assistant_thinking","text":"t"})", "missing_member", {"redacted"}},
      {R"({"type":"usage","input":-1,"output":2,"cache_read":3,"cache_write":4,"latency_ms":5})", "invalid_value", {"input"}},
      {R"({"type":"usage","input":1,"output":2,"cache_read":3,"cache_write":4})", "missing_member", {"latency_ms"}},
      {R"({"type":"file_written","path":"p","sha256":"d","bytes":1.5})", "invalid_type", {"bytes"}},
      {R"({"type":"file_written","path":"p","sha256":"d","bytes":"1"})", "invalid_type", {"bytes"}},
      {R"({"type":"file_staged","path":"p","mtime":1.5,"sha256":"d"})", "invalid_type", {"mtime"}},
      {R"({"type":"memory_updated","path":"p","diff":"d","approved":"yes"})", "invalid_type", {"approved"}},
      {R"({"type":"skill_invoked","name":"n","args":"","body":"b","trusted":"true","found":true})", "invalid_type", {"trusted"}},
      {R"({"type":"task_list_updated"})", "missing_member", {"tasks"}},
      {R"({"type":"outside_content_loaded","x":1})", "missing_member", {"source"}},
      {R"({"type":"turn_ended","reason":"AccountBlocked"})", "invalid_value", {"AccountBlocked", "`Complete`, `complete`", "`account_blocked`"}},
      {R"({"type":"turn_ended","reason":"finished"})", "invalid_value", {"finished"}},
      {R"({"type":"error","kind":5,"message":"m","recoverable":true})", "invalid_type", {"kind"}},
      {R"({"type":"approval_requested","id":"1","kind":"k","summary":"s","justification":"","reasons":null})", "invalid_type", {"reasons"}},
      {R"({"type":"approval_requested","id":"1","kind":"k","summary":"s","justification":"","tainted":null})", "invalid_type", {"tainted"}},
      {R"({"type":"hook_decision","point":"pre_tool_call","decision":{"type":"deny"}})", "missing_member", {"value"}},
      {R"({"type":"hook_decision","point":"pre_tool_call","decision":{"type":"allow","value":"x"}})", "invalid_type", {"decision"}},
      {R"({"type":"hook_decision","point":"pre_tool_call","decision":{"type":"maybe","value":"x"}})", "invalid_value", {"`allow`, `deny`, `require_approval`, `rewrite`"}},
      {R"({"type":"hook_decision","point":"pre_tool_call","decision":{"type":"deny","value":"a","value":"b"}})", "duplicate_member", {"value"}},
      {R"({"type":"hook_decision","point":"later","decision":{"type":"allow"}})", "invalid_value", {"`session_turn_start`, `pre_model_call`, `pre_tool_call`"}},
      {R"({"type":"question_asked","id":"q","card":"text"})", "invalid_type", {"card"}},
      {R"({"type":"question_asked","id":"q","card":{"components":[{"kind":"a","kind":"b"}]}})", "duplicate_member", {"kind"}},
      {R"({"type":"scheduled_run_started","task_id":"t","run_id":"r","task_name":"n","scheduled_for":"yesterday"})", "invalid_value", {"scheduled_for"}},
      // Array forms.
      {R"(["turn_ended"])", "invalid_length", {"invalid length 0", "struct variant Event::TurnEnded with 1 element"}},
      {R"(["turn_ended","complete","extra"])", "invalid_length", {"fewer elements in array"}},
      {R"(["session_ended",1])", "invalid_length", {"fewer elements in array"}},
      {R"(["session_started",")" + kUuid + R"(","u","1","m"])", "invalid_length", {"invalid length 4", "struct variant Event::SessionStarted with 5 elements"}},
      {R"(["file_renamed","a"])", "invalid_length", {"struct variant Event::FileRenamed with 2 elements"}},
      {R"(["error","network","m"])", "invalid_length", {"struct variant Event::Error with 4 elements"}},
      {R"(["usage",1,2,3,4])", "invalid_length", {"struct variant Event::Usage with 6 elements"}},
      {R"(["approval_requested","1","k","s"])", "invalid_length", {"struct variant Event::ApprovalRequested with 9 elements"}},
      {R"([7])", "invalid_type", {"type"}},
  };
  for (const auto& c : cases) {
    auto event = read_event(c.text);
    // The streamed text is built only when the assertion fails, which is when event holds a value,
    // so the dereference is valid there.
    ASSERT_FALSE(event.has_value()) << c.text << " read as " << write_event(*event);
    EXPECT_EQ(event.error().code, c.code) << c.text << ": " << event.error().message;
    // Each mention is only a substring check, so the message may add more text around it.
    for (const auto& m : c.mentions) EXPECT_NE(event.error().message.find(m), std::string::npos) << c.text << ": " << event.error().message;
  }
}

TEST(EventReading, UnknownTagListsTheThirtyTagsInOrder) {
  // Names are case-sensitive: a capitalised tag is unknown in both the object and the array form,
  // just like a name that does not exist.
  for (const char* text : {R"({"type":"Session_started"})", R"(["Session_started"])", R"({"type":"session_closed"})"}) {
    auto event = read_event(text);
    ASSERT_FALSE(event.has_value());
    EXPECT_EQ(event.error().code, "unknown_tag");
    const std::string& message = event.error().message;
    std::size_t at = 0;
    for (std::string_view tag : all_tag_names()) {
      // Each search starts at the previous match, so a tag listed too early is missed and reported
      // as out of order.
      std::size_t found = message.find("`" + std::string(tag) + "`", at);
      ASSERT_NE(found, std::string::npos) << tag << " missing or out of order in: " << message;
      at = found;
    }
    EXPECT_NE(message.find("`session_started`"), std::string::npos);
    EXPECT_LT(message.find("`session_started`"), message.find("`session_ended`"));
  }
}

TEST(EventReading, KnownTagIsReportedWithTheError) {
  auto missing = read_event(R"({"type":"tool_call","id":"1","name":"f"})");
  ASSERT_FALSE(missing.has_value());
  // When the tag is known the error keeps it, together with the member that failed, here the
  // missing args.
  EXPECT_EQ(missing.error().tag, EventTag::tool_call);
  EXPECT_EQ(missing.error().member, "args");
  auto untold = read_event(R"({"type":"not_a_kind"})");
  ASSERT_FALSE(untold.has_value());
  // An unknown tag leaves the error's tag empty.
  EXPECT_FALSE(untold.error().tag.has_value());
}

std::string nested_args(std::size_t levels) {
  // Builds a tool_call whose args are the given number of nested empty arrays.
  return R"({"type":"tool_call","id":"1","name":"f","args":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST(EventReading, NestingStopsAt127Levels) {
  // 126 nested levels inside args read and are written back unchanged; 127 give too_deep rather
  // than a syntax error.
  auto deepest = read_event(nested_args(126));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().message;
  EXPECT_EQ(write_event(*deepest), nested_args(126));
  auto too_deep = read_event(nested_args(127));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().code, "too_deep");
  // The same limit holds for objects, and for an event in array form.
  auto objects = [](int levels) {
    std::string text = "[\"task_list_updated\",";
    for (int i = 0; i < levels; ++i) text += "{\"a\":";
    return text + "1" + std::string(static_cast<std::size_t>(levels), '}') + "]";
  };
  EXPECT_TRUE(read_event(objects(126)).has_value());
  EXPECT_EQ(read_event(objects(127)).error().code, "too_deep");
}

TEST(EventReading, NonAsciiTextRoundTripsUnescaped) {
  std::string text = "{\"type\":\"user_message\",\"text\":\"Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x8C\x8A \\u00e9\",\"attachments\":[]}";
  auto event = read_event(text);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->get_if<Event::UserMessage>()->text, "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x8C\x8A \xC3\xA9");
  EXPECT_EQ(write_event(*event), "{\"type\":\"user_message\",\"text\":\"Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x8C\x8A \xC3\xA9\",\"attachments\":[]}");
  // Bytes that are not UTF-8 are not JSON text.
  EXPECT_EQ(read_event("{\"type\":\"session_renamed\",\"title\":\"\xFF\"}").error().code, "syntax");
}

TEST(EventCatalogue, DurableAndMustDecodeKinds) {
  std::vector<EventTag> durable, must;
  for (std::size_t i = 0; i < kEventKindCount; ++i) {
    auto tag = static_cast<EventTag>(i);
    // tag_from_name undoes tag_name for every kind, so each kind has a distinct name.
    EXPECT_EQ(tag_from_name(tag_name(tag)), tag);
    if (is_durable(tag)) durable.push_back(tag);
    if (must_decode(tag)) must.push_back(tag);
  }
  // Exactly three kinds are durable, and exactly eight must decode; both lists follow declared tag
  // order, since the loop walks the tags from zero.
  EXPECT_EQ(durable, (std::vector<EventTag>{EventTag::tool_result, EventTag::approval_resolved, EventTag::execution_started}));
  EXPECT_EQ(must, (std::vector<EventTag>{EventTag::user_message, EventTag::skill_invoked, EventTag::tool_call, EventTag::tool_result,
                                         EventTag::approval_requested, EventTag::approval_resolved, EventTag::execution_started,
                                         EventTag::outside_content_loaded}));
  // kind_name gives the CamelCase form, unlike the snake_case type name.
  EXPECT_EQ(kind_name(EventTag::outside_content_loaded), "OutsideContentLoaded");
}

TEST(SmallTypes, HookDecisionRecordsAndReaders) {
  json before = {{"path", "a.txt"}, {"n", 3}};
  // An allow decision gives nothing to record, and a deny is recorded unchanged.
  EXPECT_FALSE(HookDecision::allow().to_record(before).has_value());
  EXPECT_EQ(HookDecision::deny("no").to_record(before), HookDecision::deny("no"));
  // A rewrite is recorded as the pointer paths that differ from the arguments before it, not the
  // new arguments: only path changed, so the record holds "/path" and a count of 1, while n, which
  // stayed 3, is left out.
  auto rewrite = HookDecision::rewrite(json{{"path", "b.txt"}, {"n", 3}}).to_record(before);
  ASSERT_TRUE(rewrite.has_value());
  EXPECT_EQ(write_hook_decision(*rewrite), R"({"type":"rewrite","value":{"changed":["/path"],"changed_count":1}})");
  // Deny needs its value, the type member is required, and a one-element array or a bare string
  // does not read; an allow in array form may carry a null value.
  EXPECT_FALSE(read_hook_decision(R"({"type":"deny"})").has_value());
  EXPECT_FALSE(read_hook_decision(R"({"value":"x"})").has_value());
  EXPECT_FALSE(read_hook_decision(R"(["deny"])").has_value());
  EXPECT_FALSE(read_hook_decision(R"("allow")").has_value());
  EXPECT_EQ(read_hook_decision(R"(["allow",null])"), HookDecision::allow());
  // A rewrite with a null value still reads.
  EXPECT_EQ(read_hook_decision(R"({"type":"rewrite","value":null})"), HookDecision::rewrite(nullptr));
  EXPECT_EQ(hook_decision_from_json(json{{"type", "require_approval"}, {"value", "why"}}), HookDecision::require_approval("why"));
}

TEST(SmallTypes, FileRefsAsTheFrontEndSendsThem) {
  // A null list gives an empty vector rather than an error.
  EXPECT_EQ(file_refs_from_json(nullptr)->size(), 0u);
  auto refs = file_refs_from_json(json::parse(R"([{"path":"a","sha256":"x"},{"path":"b"}])"));
  ASSERT_TRUE(refs.has_value());
  EXPECT_EQ(*refs, (std::vector<FileRef>{{"a", "x"}, {"b", std::nullopt}}));
  // An entry without a path fails the whole list, and a single object where a list is expected
  // fails as well.
  EXPECT_FALSE(file_refs_from_json(json::parse(R"([{"sha256":"x"}])")).has_value());
  EXPECT_FALSE(file_refs_from_json(json::parse(R"({"path":"a"})")).has_value());
  EXPECT_EQ(write_file_ref({"a", std::nullopt}), R"({"path":"a","sha256":null})");
  // A provenance with only a path gets null sha256 and pages when written back.
  EXPECT_EQ(write_provenance(*read_provenance(R"({"path":"x"})")), R"({"path":"x","sha256":null,"pages":null})");
}

}  // namespace
}  // namespace bramble::core
