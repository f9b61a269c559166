// UI records: which events the front end sees, and the reduced copies it gets.
#include "bramble/core/ui_record.hpp"

#include "bramble/ui_components/card.hpp"
#include "bramble/ui_components/event_payloads.hpp"
#include "bramble/ui_components/stored_form.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace bramble::core {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;

// Every record gets the same timestamp with a 250 ms fraction, so the expected output can spell it
// out.
EventRecord at(std::int64_t seq, Event event) {
  EventRecord record;
  record.seq = seq;
  record.ts = *parse_rfc3339("2026-03-04T05:06:07.250Z");
  record.event = std::move(event);
  return record;
}

// The front end's copy of one event, or null when the kind has no UI record.
json display(Event event) {
  auto ui = ui_record(at(1, std::move(event)));
  return ui ? ui->event : json(nullptr);
}

std::string chars(std::size_t n, char c = 'x') { return std::string(n, c); }

TEST(UiRecordTest, TheBodyIsSeqTimeAndTheDisplayCopyInThatOrder) {
  auto ui = ui_record(at(7, Event::TurnEnded{TurnEndReason::complete}));
  ASSERT_TRUE(ui);
  // The outer keys keep the order seq, ts, event, while the keys inside the event come out sorted,
  // reason before type.
  EXPECT_EQ(write_ui_record(*ui),
            R"({"seq":7,"ts":"2026-03-04T05:06:07.250Z","event":{"reason":"complete","type":"turn_ended"}})");
  // An empty list still writes an empty JSON array.
  EXPECT_EQ(write_ui_records(std::vector<UiRecord>{}), "[]");
}

TEST(UiRecordTest, HiddenKindsHaveNoRecord) {
  const Event hidden[] = {
      Event::SessionStarted{Uuid::random(), "desktop-user", "1.0", "m", std::nullopt},
      Event::SessionRenamed{"t"},
      Event::AssistantThinking{true, std::nullopt},
      Event::AssistantReasoning{json{{"type", "r"}}},
      Event::HookDecision{HookPoint::pre_model_call, std::nullopt, HookDecision::deny("no"), std::nullopt},
      Event::ExecutionStarted{"c"},
      Event::FileRenamed{"a", "b"},
      Event::FileTrashed{"a", ".trash/a"},
      Event::OutsideContentLoaded{"web"},
      Event::Usage{1, 2, 3, 4, 5, 6},
      Event::Compaction{1, 2, "s"},
      Event::SessionEnded{},
  };
  for (const auto& event : hidden) {
    SCOPED_TRACE(tag_name(event.tag()));
    // These kinds give no record at all, not an empty one.
    EXPECT_FALSE(ui_record(at(1, event)));
  }
}

TEST(UiRecordTest, DisplayCopiesKeepWhatTheFrontEndShows) {
  struct Case {
    Event event;
    json expected;
  };
  // Attachments and provenance keep only their path, an approval resolution and a file write lose
  // their extra fields, a scheduled run keeps its task name and its time rewritten in UTC with Z,
  // and a model request keeps only its type.
  const Case cases[] = {
      {Event::UserMessage{"Hi", {{"a.png", "abc"}}},
       json{{"type", "user_message"}, {"text", "Hi"}, {"attachments", {{{"path", "a.png"}}}}}},
      {Event::ModelRequestPrepared{"s", "t"}, json{{"type", "model_request_prepared"}}},
      {Event::ToolResult{"c", true, json{{"n", 1}}, {{"a.pdf", "ff", std::vector<std::uint32_t>{1}}}},
       json{{"type", "tool_result"}, {"id", "c"}, {"ok", true}, {"content", {{"n", 1}}}, {"provenance", {{{"path", "a.pdf"}}}}}},
      {Event::ToolResult{"c", false, json{{"error", chars(300)}}, {}},
       json{{"type", "tool_result"},
            {"id", "c"},
            {"ok", false},
            {"content", {{"error", chars(240) + "\u2026"}}},
            {"provenance", json::array()}}},
      {Event::Error{ErrorKind::network, chars(2000), true, std::nullopt},
       json{{"type", "error"}, {"kind", "network"}, {"message", chars(2000)}, {"request_id", nullptr}}},
      {Event::Error{ErrorKind::account, chars(2001), true, "r1"},
       json{{"type", "error"}, {"kind", "account"}, {"message", chars(2000) + "\u2026"}, {"request_id", "r1"}}},
      {Event::ApprovalResolved{"c", true, "desktop-user", "n", json{{"keep", 1}}},
       json{{"type", "approval_resolved"}, {"id", "c"}, {"approved", true}}},
      {Event::FileWritten{"r.pdf", "ff", 12, std::nullopt},
       json{{"type", "file_written"}, {"path", "r.pdf"}, {"bytes", 12}}},
      {Event::MemoryUpdated{"m.md", chars(2500), true},
       json{{"type", "memory_updated"}, {"diff", chars(2000) + "\u2026"}}},
      {Event::ScheduledRunStarted{"t", "r", "Daily", *parse_rfc3339("2026-01-02T08:00:00+01:00"), std::nullopt},
       json{{"type", "scheduled_run_started"}, {"task_name", "Daily"}, {"scheduled_for", "2026-01-02T07:00:00Z"}}},
      {Event::QuestionAnswered{"q", std::nullopt}, json{{"type", "question_answered"}, {"id", "q"}, {"answers", nullptr}}},
      {Event::QuestionAsked{"q", std::nullopt, false},
       json{{"type", "question_asked"},
            {"id", "q"},
            {"card", nullptr},
            {"fallback", "This question was asked in an older version of Tidemark."}}},
  };
  // A tool error is cut to 240 characters, and error messages and memory diffs to 2000, each
  // followed by an ellipsis; exactly 2000 stays whole. A missing request id or answer shows as
  // null, and a question with no card gets a fallback text.
  for (const auto& c : cases) {
    SCOPED_TRACE(tag_name(c.event.tag()));
    EXPECT_EQ(display(c.event), c.expected);
  }
}

TEST(UiRecordTest, ClipSharesOneBudgetOverTheValue) {
  // 100 texts of 50 characters, each costing 52: 38 whole, the 39th cut to 24 characters.
  json list = json::array();
  for (int i = 0; i < 100; ++i) list.push_back(chars(50));
  // The tool call's args go through the clip; items past the 39th are dropped entirely rather than
  // kept as empty strings.
  auto copy = display(Event::ToolCall{"c", "t", list})["args"];
  ASSERT_EQ(copy.size(), 39u);
  EXPECT_EQ(copy[37], chars(50));
  EXPECT_EQ(copy[38], chars(24) + "\u2026");

  // Scalars first: "z" is clipped before the nested "a" takes what is left.
  std::uint64_t budget = 300;
  // The budget is taken by reference and spent in place. "z" stops at 240 characters although
  // budget remained, the same cut as the tool error above, and the nested string gets what is left
  // until the budget reaches 0.
  json clipped = clip(json{{"a", {{"x", chars(500, 'a')}}}, {"z", chars(500, 'z')}}, budget);
  EXPECT_EQ(clipped["z"], chars(240, 'z') + "\u2026");
  EXPECT_EQ(clipped["a"]["x"], chars(40, 'a') + "\u2026");
  EXPECT_EQ(budget, 0u);

  // Characters, not bytes, are counted and never split.
  EXPECT_EQ(prefix("h\u00e9llo", 2), "h\u00e9\u2026");
  EXPECT_EQ(prefix("h\u00e9", 2), "h\u00e9");
}

TEST(UiRecordTest, ApprovalCardsGetTheirTaps) {
  Event::ApprovalRequested docx{"c", "edit_docx", "Edit the contract", FileRef{"c.docx", "ff"}, "They asked",
                                {"It changes a file"}, std::nullopt, json{{"target", "c.docx"}, {"overwrite", true}},
                                false};
  // The preview keeps only the file's path, and the docx block takes target and overwrite from the
  // request's object, with author and previews null when absent.
  EXPECT_EQ(display(docx), (json{{"type", "approval_requested"},
                                 {"id", "c"},
                                 {"summary", "Edit the contract"},
                                 {"justification", "They asked"},
                                 {"reasons", {"It changes a file"}},
                                 {"preview", {{"path", "c.docx"}}},
                                 {"docx", {{"target", "c.docx"}, {"overwrite", true}, {"author", nullptr}, {"previews", nullptr}}}}));

  // With no file, the preview is null and there is no docx block; the final true marks the request
  // as tainted.
  Event::ApprovalRequested mail{"m", "email_send", "Send", std::nullopt, "", {}, json{{"from", "me"}}, json::object(), true};
  // The draft callback gets the tool name and the resolved object and returns a card only for
  // email_send; ui_record adds tainted to that card.
  EmailDraftCard draft = [](std::string_view kind, const json& resolved, const std::optional<json>&) -> std::optional<json> {
    if (kind != "email_send") return std::nullopt;
    return json{{"kind", "email_draft"}, {"from", resolved["from"]}};
  };
  auto ui = ui_record(at(1, mail), draft);
  ASSERT_TRUE(ui);
  EXPECT_EQ(ui->event["email"], (json{{"kind", "email_draft"}, {"from", "me"}, {"tainted", true}}));
  EXPECT_EQ(ui->event["preview"], nullptr);
  EXPECT_FALSE(ui->event.contains("docx"));
}

TEST(UiRecordTest, AQuestionShowsItsCard) {
  auto card = ui_components::card::ask_user(
      json{{"questions", {{{"kind", "choice"}, {"id", "when"}, {"header", "Day"}, {"label", "Which day?"},
                           {"options", {"Monday", "Tuesday"}}}}}});
  ASSERT_TRUE(card) << card.error().message;
  // The card goes in as a payload but is shown as to_json of the same card, and tainted appears
  // only when it is set.
  auto shown = display(Event::QuestionAsked{"q", ui_components::card::to_payload(*card), true});
  EXPECT_EQ(shown, (json{{"type", "question_asked"}, {"id", "q"}, {"card", ui_components::card::to_json(*card)}, {"tainted", true}}));
}

TEST(UiChatTest, ConsecutiveTextPiecesJoinUnderTheSeqOfTheLast) {
  // Runs of assistant text merge into one record, so "Hel" and "lo" become "Hello".
  std::vector<EventRecord> records{at(5, Event::AssistantText{"Hel"}), at(6, Event::AssistantText{"lo"}),
                                   at(7, Event::ToolCall{"c", "t", json::object()}),
                                   at(8, Event::AssistantText{"A"}), at(9, Event::Usage{}),
                                   at(10, Event::AssistantText{"B"})};
  records[0].ts = *parse_rfc3339("2026-03-04T05:06:07Z");
  // The merged record takes the seq of its last piece but the time of its first, written here
  // without a fraction.
  auto chat = ui_chat(records);
  ASSERT_EQ(chat.size(), 3u);
  EXPECT_EQ(chat[0].seq, 6);
  EXPECT_EQ(chat[0].ts, "2026-03-04T05:06:07Z");
  EXPECT_EQ(chat[0].event["text"], "Hello");
  EXPECT_EQ(chat[1].seq, 7);
  // The tool call at 7 ends a run, but the hidden Usage at 9 does not, so "A" and "B" join under
  // seq 10.
  EXPECT_EQ(chat[2].seq, 10);
  EXPECT_EQ(chat[2].event["text"], "AB");
}

}  // namespace
}  // namespace bramble::core
