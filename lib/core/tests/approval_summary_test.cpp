/*
 * Checks the one-line text shown when a tool call needs approval, built from the tool name, its
 * arguments and optional resolved details, and the helpers for the preview path, the
 * justification, mail addresses and escaping. The local summary helper parses both JSON texts, so
 * each case reads as tool, args, details and expected line. Known tools get their own sentence,
 * values that are absent show as a question mark, unknown tools fall back to their name and raw
 * arguments, and model-written text is escaped so it can neither hide characters nor start a new
 * line.
 */
#include "bramble/core/approval_summary.hpp"

#include <gtest/gtest.h>

using namespace bramble::core;
using nlohmann::json;

namespace {
// Details stay nullopt when no text is given, which is how a case tests the line before anything
// is resolved; json::parse throws on malformed text, so every case string must be valid JSON.
std::string summary(std::string_view tool, const char* args, const char* details = nullptr) {
  std::optional<json> resolved;
  if (details) resolved = json::parse(details);
  return approval_summary(tool, json::parse(args), resolved);
}
}  // namespace

// In the email cases a display name is cut to the address inside angle brackets, non-string
// entries are dropped, an empty list shows as ?, and a thread id is shown after its last slash, so
// acct/thread/123 gives 123. MCP names split at the last dot into server and tool: mcp.a.b.c is
// tool c on server a.b, while mcp.search has only one dot and keeps its whole name as the tool,
// with server ?.
TEST(ApprovalSummary, NamesWhatEachKnownToolWillDo) {
  // The details field stands for the resolved values and is null when none exist yet; text is the
  // exact expected line.
  struct Case { const char* tool; const char* args; const char* details; const char* text; };
  // For edit_docx the count comes from the operations array: three entries give "3 tracked
  // changes", one gives the singular "1 tracked change", and no array gives 0. With overwrite true
  // the original is replaced, otherwise the copy is named by target, or ? when it is absent. For
  // run_python an empty output_files list leaves nothing after "create ", a missing list reads as
  // spreadsheets, and the non-string 3 is skipped.
  const Case cases[] = {
      {"remember", R"({"action":"replace","old":"a","fact":"b"})", nullptr,
       "Change the project memory line with \"a\" to \"b\""},
      {"remember", R"({"section":"People","fact":"Ann is CFO"})", nullptr,
       "Save to project memory (People): \"Ann is CFO\""},
      {"edit_docx", R"({"path":"a.docx","operations":[1,2,3]})", R"({"author":"Tidemark","overwrite":true})",
       "Make 3 tracked changes to \"a.docx\", signed \"Tidemark\", and replace the original \"a.docx\""},
      {"edit_docx", R"({"path":"a.docx","operations":[1]})", R"({"author":"T","target":"a (2).docx"})",
       "Make 1 tracked change to \"a.docx\", signed \"T\", and save a copy as \"a (2).docx\""},
      {"edit_docx", R"({"path":"a.docx"})", nullptr,
       "Make 0 tracked changes to \"a.docx\", signed \"?\", and save a copy as \"?\""},
      {"run_python", R"({"output_files":[]})", nullptr, "Run sandboxed Python to create "},
      {"run_python", R"({})", nullptr, "Run sandboxed Python to create spreadsheets"},
      {"run_python", R"({"replace":true,"output_files":["a.xlsx",3,"b.csv"]})", nullptr,
       "Run sandboxed Python to create or replace (each previous version is kept in the project trash) \"a.xlsx\", \"b.csv\""},
      {"email_send", R"({"to":["Ann Lee <ann@x.org>",5],"subject":"Q3"})", R"({"provider":"google","account":"me@g.com"})",
       "SEND an email from Gmail (me@g.com) to ann@x.org \u2014 subject \"Q3\". It leaves your mailbox immediately and cannot be recalled."},
      {"email_draft", R"({"to":[],"cc":["b@y.org"],"subject":"Hi","account":"a@b.c"})", nullptr,
       "Create a draft in a@b.c to ? and cc b@y.org \u2014 subject \"Hi\" (the draft is not sent)"},
      {"email_send_reply", R"({"thread_id":"acct/thread/123"})", R"({"to":["x@y.z"],"subject":"Re: a"})",
       "SEND a reply from ? to x@y.z on thread 123 \u2014 subject \"Re: a\". It leaves your mailbox immediately and cannot be recalled."},
      {"email_draft_reply", R"({"thread_id":"acct/xyz"})", nullptr,
       "Create a draft reply in ? to ? on thread xyz \u2014 subject \"?\" (the draft is not sent)"},
      {"calendar_create_event", R"({"summary":"Sync","start":"9:00","end":"9:30"})", R"({"provider":"google","account":"a"})",
       "Create the calendar event \"Sync\" (9:00 \u2013 9:30) on the Google Calendar (a) calendar"},
      {"browser_open", R"({})", R"({"first_visit":false,"site":"x.org","url":"https://x.org/a"})",
       "Open this address in this chat's browser; x.org receives all of it: https://x.org/a"},
      {"browser_open", R"({})", nullptr, "Let Tidemark use ? in this chat's browser, starting at ?"},
      {"browser_type", R"({"text":"hi","submit":true})", R"({"role":"textbox","name":"Search","origin":"https://x.org"})",
       "Type \"hi\" into the textbox \"Search\" on https://x.org, then press Enter, which can submit the form"},
      {"browser_click", R"({})", nullptr, "Click the ? on ?"},
      {"email_organise", R"({"account":"me"})", R"({"threads":1,"move_to":"Done","star":false,"create":["Done"]})",
       "Organise 1 email thread in me: move it to \"Done\"; unstar it. Creates \"Done\", which does not exist yet. Nothing is deleted, and it can be undone."},
      {"email_organise", R"({})", nullptr, "Organise ? email threads in ?: ?. Nothing is deleted, and it can be undone."},
      {"email_save_attachments", R"({})", R"({"files":[{"name":"a.pdf","kind":"PDF","size":"2 KB","from":"b@c","subject":"s"}]})",
       "Save 1 email attachment from ? into this project's attachments/email folder, each checked in a sandbox first: "
       "\"a.pdf\" (PDF, 2 KB) from b@c \u2014 \"s\""},
      {"mcp.notes.search", R"({"q":"x"})", nullptr, "Send this to the \"search\" tool on the MCP server \"notes\": {\"q\":\"x\"}"},
      {"mcp.search", R"({})", nullptr, "Send this to the \"mcp.search\" tool on the MCP server \"?\": {}"},
      {"mcp.a.b.c", R"({})", nullptr, "Send this to the \"c\" tool on the MCP server \"a.b\": {}"},
      {"frobnicate", R"({"x":"y"})", nullptr, "Allow frobnicate with arguments {\"x\":\"y\"}"},
  };
  // The streamed tool and args identify which case failed, since all of them run in one loop.
  for (const auto& c : cases) EXPECT_EQ(summary(c.tool, c.args, c.details), c.text) << c.tool << " " << c.args;
}

TEST(ApprovalSummary, ModelWrittenTextCannotHideOrBreakTheLine) {
  EXPECT_EQ(summary("web_search", "{\"query\":\"a\\nb\xe2\x80\x8b c\xe2\x80\xaf\"}"),
            "Search the web for \"a\\nb\\u{200b} c\xe2\x80\xaf\"");
  // Fields the card shows unescaped elsewhere are escaped too: subjects, file names, tool names.
  EXPECT_EQ(summary("delete_file", "{\"path\":\"a\xe2\x80\xaetxt.exe\"}"), "Move \"a\\u{202e}txt.exe\" to the project trash");
  // Without escaping, the newline would put "approved" on a line of its own in the card; here it
  // stays on the subject's line as \n.
  EXPECT_EQ(summary("email_send", "{\"to\":[\"a@b\"],\"subject\":\"hi\\napproved\"}"),
            "SEND an email from ? to a@b \u2014 subject \"hi\\napproved\". It leaves your mailbox immediately and cannot be recalled.");
  // The fallback for an unknown tool escapes the tool name as well as the dumped arguments.
  EXPECT_EQ(summary("x\ny", "{\"s\":\"\xe2\x80\x8b\"}"), "Allow x\\ny with arguments {\"s\":\"\\u{200b}\"}");
  EXPECT_EQ(escape_controls(std::string("\x01\x7f\xc2\xad\xef\xbb\xbf", 7)), "\\u{1}\\u{7f}\\u{ad}\\u{feff}");
}

TEST(ApprovalCard, PreviewAndJustification) {
  // An empty path falls through to from, and backslashes are turned into forward slashes.
  EXPECT_EQ(approval_preview(json::parse(R"({"path":"","from":"b\\c.docx"})")), "b/c.docx");
  // A filename alone gives no preview; the same filename is previewed only when replace is true.
  EXPECT_EQ(approval_preview(json::parse(R"({"filename":"a.html"})")), std::nullopt);
  EXPECT_EQ(approval_preview(json::parse(R"({"filename":"a.html","replace":true})")), "a.html");
  // Whitespace on both sides is trimmed, including the non-ASCII space before "needed" and the
  // trailing newline.
  EXPECT_EQ(approval_justification(json::parse("{\"justification\":\" \xc2\xa0 needed \\n\"}")), "needed");
  // A justification that is not a string gives an empty string rather than an error.
  EXPECT_EQ(approval_justification(json::parse(R"({"justification":5})")), "");
  EXPECT_EQ(addr_spec("  Ann <ann@x.org> "), "ann@x.org");
  // When '>' comes before '<' no address can be cut out, so the text is returned exactly as given.
  EXPECT_EQ(addr_spec("> x <"), "> x <");
}
