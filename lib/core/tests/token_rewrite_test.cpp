// Token estimates, rewrite summaries and effect events derived from tool results.
#include "bramble/core/effects.hpp"
#include "bramble/core/rewrite_record.hpp"
#include "bramble/core/token_counter.hpp"

#include <gtest/gtest.h>

namespace bramble::core {
namespace {

using nlohmann::json;

// As the expected values show, an ASCII byte costs 1 unit and each longer UTF-8 character costs 3,
// whether it has two bytes or four.
TEST(TokenCounter, UnitsPerByteKind) {
  TokenCounter counter;
  counter.write("ab");
  EXPECT_EQ(counter.units(), 2u);
  counter.write("\xC3");  // first byte of é, split across writes
  counter.write("\xA9");
  // The split é costs 3 units once, not per byte: 2 + 3 = 5.
  EXPECT_EQ(counter.units(), 5u);
  counter.write("\xF0\x9F\x8C\x8A");
  EXPECT_EQ(counter.units(), 8u);
  // These values fit tokens as units divided by 3, rounded up: 8 units give 3, "abcd" (4) gives 2,
  // and the 19-unit object below gives 7.
  EXPECT_EQ(counter.tokens(), 3u);
}

TEST(TokenEstimates, TextAndJson) {
  EXPECT_EQ(estimate_tokens(""), 0u);
  EXPECT_EQ(estimate_tokens("abcd"), 2u);
  EXPECT_EQ(estimate_tokens("\xC3\xA9"), 1u);
  EXPECT_EQ(estimate_tokens("\xE6\x97\xA5\xE6\x9C\xAC"), 2u);
  // JSON estimates count the serialised text: null is 4 units, and the string a\nb is 6 with its
  // quotes and escape; each gives 2 tokens.
  EXPECT_EQ(estimate_json_tokens(nullptr), 2u);
  EXPECT_EQ(estimate_json_tokens("a\nb"), 2u);
  EXPECT_EQ(estimate_json_tokens(json{{"b", 1.0}, {"a", false}}), 7u);  // {"a":false,"b":1.0} is 19 units
}

TEST(TokenEstimates, MessagesAndRequests) {
  std::vector<Message> messages(1);
  messages[0].role = "user";
  for (int i = 0; i < 21; ++i) messages[0].parts.push_back(MessagePart::Image{"abcdef", std::nullopt, std::nullopt});
  // The expected total is written as 20 times 2506 plus small terms, although 21 images are sent.
  EXPECT_EQ(estimate_messages_tokens(messages), 20u * 2506 + 2 + 46);

  // The trailing comments split each message's expected tokens; the tool call's id adds nothing.
  std::vector<Message> mixed = {
      Message{"user", {MessagePart::Text{"abc"}}},                                    // 1 + 6
      Message{"assistant", {MessagePart::ToolCall{"id-not-counted", "f", json::object()}}},  // 1 + 1 + 6
      Message{"tool", {MessagePart::ToolResult{"id", true, json("x")}}},              // 1 + 14
      Message{"assistant", {MessagePart::Reasoning{json::array()}}},                 // 1 + 6
  };
  EXPECT_EQ(estimate_messages_tokens(mixed), 7u + 8 + 15 + 7);
  ModelRequest request{"abc", mixed, {}, 100};
  // 37 is the sum for the mixed messages above, and the short text "abc" adds 1.
  EXPECT_EQ(estimate_request_tokens(request), 1u + 1 + 37);
}

TEST(TokenEstimates, PrefixWithinBudget) {
  // The budget is in tokens of 3 units each: a and b take 2 units, and the escaped quote would add
  // 2 more and pass 3, so 2 bytes fit.
  EXPECT_EQ(prefix_within_json_tokens("ab\"c", 1), 2u);
  EXPECT_EQ(prefix_within_json_tokens("ab\"c", 0), 0u);
  EXPECT_EQ(prefix_within_json_tokens("abc", 5), 3u);
  EXPECT_EQ(prefix_within_json_tokens("a\xC3\xA9", 1), 1u);  // é would bring the sum to 4
  EXPECT_EQ(prefix_within_json_tokens("\x01", 1), 0u);      // a six-unit escape
}

TEST(TokenEstimates, LongestString) {
  auto found = longest_string(json::parse(R"({"a":"xy","b":["xyz","uvw"]})"));
  ASSERT_TRUE(found.has_value());
  // "xyz" and "uvw" both have 3 characters; the path of the later one is returned.
  EXPECT_EQ(found->first, 3u);
  EXPECT_EQ(found->second, "/b/1");
  EXPECT_FALSE(longest_string(json(5)).has_value());
  // The returned JSON Pointer escapes '/' in a key as ~1; "a/b" holds the only string, since "c~"
  // holds a number.
  EXPECT_EQ(longest_string(json::parse(R"({"a/b":"x","c~":1})"))->second, "/a~1b");
}

TEST(TokenEstimates, ClipMessage) {
  std::string long_text(200000, 'a');
  // 200000 ASCII characters keep their first 120000, followed by a note counting the characters
  // that were cut.
  std::string clipped = clip_message(long_text);
  EXPECT_EQ(clipped, std::string(120000, 'a') +
                         "\n[\xE2\x80\xA6 the last 80000 characters of this message were too long to pass on. The user can "
                         "attach long text as a file instead.]");
  std::string fits(120000, 'b');
  EXPECT_EQ(clip_message(fits), fits);
  std::string wide;
  for (int i = 0; i < 50000; ++i) wide += "\xC3\xA9";  // 150000 units, 50000 tokens
  // The cut falls at 120000 units, not characters: é costs 3, so 40000 characters (80000 bytes)
  // stay, and the note counts the remaining 10000 characters.
  std::string wide_clipped = clip_message(wide);
  EXPECT_EQ(wide_clipped.substr(0, 80000), wide.substr(0, 80000));
  EXPECT_NE(wide_clipped.find("the last 10000 characters"), std::string::npos);
}

TEST(RewriteSummary, ChangedPaths) {
  struct Case {
    const char* before;
    const char* after;
    const char* summary;
  };
  std::vector<Case> cases = {
      {R"({"path":"a","n":1})", R"({"path":"a","n":1})", R"({"changed":[],"changed_count":0})"},
      {R"({"path":"a","n":1})", R"({"path":"b","n":1})", R"({"changed":["/path"],"changed_count":1})"},
      {R"({"to":["a","b"]})", R"({"to":["a","c"]})", R"({"changed":["/to/1"],"changed_count":1})"},
      {R"({"to":["a","b"]})", R"({"to":["a","b","c"]})", R"({"changed":["/to"],"changed_count":1})"},
      {R"({"a/b":1,"c~":1,"gone":1})", R"({"a/b":2,"c~":3,"new":1})", R"({"changed":["/a~1b","/c~0","/gone","/new"],"changed_count":4})"},
      {R"("x")", R"("y")", R"({"changed":[""],"changed_count":1})"},
  };
  // Changed paths are JSON Pointers: array items compare by index while the lengths match, a
  // change in length lists the whole array, added and removed keys both count, and a changed
  // scalar root is the empty path.
  for (const auto& c : cases)
    EXPECT_EQ(compact_json(rewrite_summary(json::parse(c.before), json::parse(c.after))), c.summary) << c.before << " -> " << c.after;
  // When the change is unknown, both fields are null rather than empty.
  EXPECT_EQ(compact_json(unknown_rewrite_summary()), R"({"changed":null,"changed_count":null})");
}

TEST(RewriteSummary, ListedPathsStayWithinBudgetWhileAllAreCounted) {
  json before = json::object(), after = json::object();
  for (int i = 0; i < 300; ++i) {
    // Each key is 44 characters, so its listed path costs 45 + 2 quotes + 1 = 48 bytes of the 2048
    // budget; 42 such paths use 2016.
    std::string key = std::string(40, 'k') + std::to_string(1000 + i);
    before[key] = 1;
    after[key] = 2;
  }
  before["z"] = 1;  // a short path after the budget ran out is still listed
  after["z"] = 2;
  // Keys are sorted, so "/z" comes after the long keys; at 5 bytes it fits in the 32 left, for a
  // total of 2021.
  json summary = rewrite_summary(before, after);
  EXPECT_EQ(summary["changed_count"], 301);
  std::uint64_t total = 0;
  // Each listed path costs its quoted JSON form plus one separator byte.
  for (const auto& p : summary["changed"]) total += json_string(p.get<std::string>()).size() + 1;
  EXPECT_LE(total, 2048u);
  EXPECT_GT(total, 2048u - 50);
  EXPECT_EQ(summary["changed"].back(), "/z");
}

TEST(EffectEvents, DerivedByToolName) {
  auto content = json::parse(R"({"files":[{"path":"a.xlsx","sha256":"1","bytes":10},{"path":"b.csv","bytes":3},
                                          {"path":"c.png","sha256":"3","bytes":0}]})");
  // b.csv has no sha256 and is skipped, while a size of 0 is kept.
  auto events = effect_events("run_python", content);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], Event(Event::FileWritten{"a.xlsx", "1", 10, std::nullopt}));
  EXPECT_EQ(events[1], Event(Event::FileWritten{"c.png", "3", 0, std::nullopt}));

  struct Case {
    const char* tool;
    const char* content;
    std::vector<Event> events;
  };
  // Each tool reads its own fields. A field of the wrong type, a negative or fractional size, or a
  // tool with no effect gives no event, and a non-boolean approved becomes false.
  std::vector<Case> cases = {
      {"task_list", R"({"tasks":null})", {Event::TaskListUpdated{nullptr}}},
      {"task_list", R"({"other":1})", {}},
      {"rename_file", R"({"from":"a","to":"b"})", {Event::FileRenamed{"a", "b"}}},
      {"rename_file", R"({"from":"a","to":7})", {}},
      {"delete_file", R"({"path":"a","trash_path":"t/a"})", {Event::FileTrashed{"a", "t/a"}}},
      {"remember", R"({"path":"m","diff":"+x","approved":true})", {Event::MemoryUpdated{"m", "+x", true}}},
      {"remember", R"({"path":"m","diff":"+x","approved":"yes"})", {Event::MemoryUpdated{"m", "+x", false}}},
      {"create_docx", R"({"path":"r.docx","sha256":"s","bytes":5,"previous_version":"t/r.docx"})",
       {Event::FileWritten{"r.docx", "s", 5, FileRef{"t/r.docx", std::nullopt}}}},
      {"create_pdf", R"({"path":"r.pdf","sha256":"s","bytes":-1})", {}},
      {"create_pdf", R"({"path":"r.pdf","sha256":"s","bytes":1.5})", {}},
      {"email_save_attachments", R"({"files":"nope"})", {}},
      {"read_file", R"({"path":"a","sha256":"s","bytes":1})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(effect_events(c.tool, json::parse(c.content)), c.events) << c.tool << " " << c.content;
}

}  // namespace
}  // namespace bramble::core
