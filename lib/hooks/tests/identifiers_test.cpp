// Identifier masking, the two text scanners and the masking walk over model requests.
#include "bramble/hooks/identifiers.hpp"

#include <bramble/core/model.hpp>

#include <gtest/gtest.h>

#include <random>
#include <regex>

namespace bramble::hooks {
namespace {

using nlohmann::json;

// The table fixes which digit runs become placeholders. Nine or more digits, whether plain or
// joined by single dashes, spaced groups or double spaces, are masked. Eight digits, three-space
// gaps and plain runs of 20 or 25 digits stay as they are.
TEST(RedactIdentifiers, MasksIdentifierShapedRunsOnly) {
  struct Case {
    const char* text;
    const char* masked;
  };
  // Distinct matches in one string are numbered in order of appearance, and only the matched span
  // is replaced. For example, "123-456-789-" keeps its final dash because a separator must be
  // followed by a digit to belong to the run.
  const Case cases[] = {
      {"acct 123456789 ok", "acct [IDENTIFIER_1] ok"},
      {"pin 12345678 ok", "pin 12345678 ok"},                         // 8 digits kept
      {"1234567890123456789", "[IDENTIFIER_1]"},                       // 19 digits
      {"12345678901234567890", "12345678901234567890"},                // a plain run of 20 is kept
      {"1234567890123456789012345", "1234567890123456789012345"},      // and of 25
      {"card 1234 5678 9012 end", "card [IDENTIFIER_1] end"},          // one match
      {"12345-67890-12345-678901", "[IDENTIFIER_1]"},                  // 21 digits with dashes
      {"1234  5678  9", "[IDENTIFIER_1]"},                             // two spaces still join
      {"1234   56789", "1234   56789"},                                // three do not
      {"123-456-789-", "[IDENTIFIER_1]-"},                             // a trailing dash stays
      {"a 111222333 b 444555666777", "a [IDENTIFIER_1] b [IDENTIFIER_2]"},
      {"tel 0412-345-678", "tel [IDENTIFIER_1]"},
      {"no digits here", "no digits here"},
      {"", ""},
  };
  // The input text is streamed after a failure so the failing case can be identified.
  for (const auto& c : cases) {
    EXPECT_EQ(redact_identifiers(c.text).text, c.masked) << c.text;
  }
  // Each replacement pairs the placeholder with the exact original text, separators included. This
  // is how "4445-55666777" comes back whole as the second entry.
  const auto both = redact_identifiers("a 111222333 b 4445-55666777");
  ASSERT_EQ(both.replacements.size(), 2u);
  EXPECT_EQ(both.replacements[0], (std::pair<std::string, std::string>{"[IDENTIFIER_1]", "111222333"}));
  EXPECT_EQ(both.replacements[1], (std::pair<std::string, std::string>{"[IDENTIFIER_2]", "4445-55666777"}));
}

// The scanners must find exactly what the two expressions find.
TEST(TextPatterns, AgreeWithTheExpressions) {
  // These expressions are the reference behaviour. A run is a digit followed by digits, each
  // optionally preceded by one dash or one or two spaces. A URL is http or https in any case,
  // followed by characters up to white space or one of the listed stop characters.
  const std::regex digits(R"([0-9](?:(?:-| {1,2})?[0-9])*)");
  const std::regex urls(R"(https?://[^ \t\n\r\f\v"'<>()\[\]{}`|\\^]+)", std::regex::icase);
  // The alphabet repeats dashes and spaces so that single-dash and double-space joins turn up
  // often. It holds both cases of the scheme letters, plus quote, pipe and newline, so URLs get
  // cut at stop characters.
  const std::string alphabet = "0123456789 - -  hHtTpPsS:/.x\"<|\n";
  // A fixed seed makes the 3000 random texts the same on every run, so any disagreement
  // reproduces.
  std::mt19937 random(12345);
  // Turns each regex match into a begin/end byte range, the same form the scanners return, so the
  // vectors compare directly.
  auto by_regex = [](const std::string& text, const std::regex& re) {
    std::vector<Match> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
      out.push_back({static_cast<std::size_t>(it->position()), static_cast<std::size_t>(it->position() + it->length())});
    }
    return out;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 40);
    for (int i = 0; i < length; ++i) text.push_back(alphabet[random() % alphabet.size()]);
    if (round % 3 == 0) text.insert(random() % (text.size() + 1), round % 2 ? "HTTPS://" : "http://");
    // ASSERT stops at the first mismatch and prints the quoted text that caused it.
    ASSERT_EQ(digit_runs(text), by_regex(text, digits)) << '"' << text << '"';
    ASSERT_EQ(urls_in_text(text), by_regex(text, urls)) << '"' << text << '"';
  }
}

// The first URL must end just before the two bytes that follow its "x". The second must stop at
// "(", so "(y)" is left outside the match.
TEST(TextPatterns, UrlsStopAtUnicodeSpace) {
  const std::string text = "see https://a.example/x\xc2\xa0next and http://b.example/(y)";
  const auto found = urls_in_text(text);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(text.substr(found[0].begin, found[0].end - found[0].begin), "https://a.example/x");
  EXPECT_EQ(text.substr(found[1].begin, found[1].end - found[1].begin), "http://b.example/");
}

// Places identifier-shaped numbers in every kind of field: system text, user text, a tool call id
// and path argument, a read_file result's path and text, and an image path. One walk therefore
// meets all of them.
core::ModelRequest request_with_read_file() {
  core::ModelRequest request;
  request.system = "You help. Ref 987654321.";
  request.messages.push_back({"user", {core::MessagePart::Text{"my account is 123456789"}}});
  request.messages.push_back(
      {"assistant",
       {core::MessagePart::ToolCall{"call-123456789012", "read_file", json{{"path", "statements/1234567890123.csv"}}}}});
  request.messages.push_back(
      {"tool",
       {core::MessagePart::ToolResult{
            "call-123456789012", true,
            json{{"path", "statements/1234567890123.csv"}, {"text", "balance for 1234567890123"}}},
        core::MessagePart::Image{"scans/555666777888.png", std::nullopt,
                                 core::ImageData{"image/png", "MTIzNDU2Nzg5MDEyMzQ1"}}}});
  request.max_output_tokens = 1000;
  return request;
}

TEST(RedactJson, KeepsReferencesImagesAndIdsAndMasksTheRest) {
  // The walk runs on the JSON form, as the hook does, and the result is parsed back afterwards to
  // prove it is still a valid request.
  json value = core::to_json(request_with_read_file());
  CallNames names;
  // Maps each tool call id to its tool name. A later tool_result, which carries only the id, can
  // then be tied to the tool it answers.
  call_names(value, names);
  EXPECT_EQ(names, (CallNames{{"call-123456789012", "read_file"}}));
  // `changed` is only ever set by the walk, never cleared, so it must start false.
  bool changed = false;
  redact_json(value, names, std::nullopt, changed);
  ASSERT_TRUE(changed);

  auto back = core::model_request_from_json(value);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // Both the system text and the user text read [IDENTIFIER_1], because numbering restarts for
  // each string that is masked.
  EXPECT_EQ(back->system, "You help. Ref [IDENTIFIER_1].");
  EXPECT_EQ(std::get<core::MessagePart::Text>(back->messages[0].parts[0].kind).text, "my account is [IDENTIFIER_1]");
  const auto& call = std::get<core::MessagePart::ToolCall>(back->messages[1].parts[0].kind);
  EXPECT_EQ(call.id, "call-123456789012");
  // The call id and the read_file path argument keep their digits, since both are references
  // rather than content.
  EXPECT_EQ(call.args, (json{{"path", "statements/1234567890123.csv"}}));
  const auto& result = std::get<core::MessagePart::ToolResult>(back->messages[2].parts[0].kind);
  EXPECT_EQ(result.id, "call-123456789012");
  // The result's path survives because the id resolves to read_file; its free text is masked all
  // the same.
  EXPECT_EQ(result.content["path"], "statements/1234567890123.csv");
  EXPECT_EQ(result.content["text"], "balance for [IDENTIFIER_1]");
  // The image part, including its path and data, must compare equal to the untouched original.
  EXPECT_EQ(back->messages[2].parts[1], request_with_read_file().messages[2].parts[1]);  // the image, whole
}

// Keys listed for run_python keep their values only when those values are text or collections of
// text. An object that also holds a number, such as "path" here, is walked and its text masked.
TEST(RedactJson, ReferenceKeysKeepOnlyTextValues) {
  const auto keys = reference_keys("run_python");
  json content = {{"inputs", {"in/123456789.csv"}},
                  {"output_files", {{"a", "out/123456789.xlsx"}}},
                  {"path", {{"rows", 123456789}, {"note", "id 123456789"}}},
                  {"call_id", "123456789"},
                  {"stdout", "row 123456789"}};
  bool changed = false;
  redact_json(content, {}, keys, changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(content["inputs"][0], "in/123456789.csv");
  EXPECT_EQ(content["output_files"]["a"], "out/123456789.xlsx");
  EXPECT_EQ(content["path"]["rows"], 123456789);  // a non-text object is walked
  EXPECT_EQ(content["path"]["note"], "id [IDENTIFIER_1]");
  EXPECT_EQ(content["call_id"], "[IDENTIFIER_1]");  // only outside tool arguments is call_id kept
  EXPECT_EQ(content["stdout"], "row [IDENTIFIER_1]");

  // An id absent from the empty call-name map gives no reference keys, so even "path" is masked.
  json unknown_result = {{"type", "tool_result"}, {"id", "nobody"}, {"content", {{"path", "p/123456789"}}}};
  changed = false;
  redact_json(unknown_result, {}, std::nullopt, changed);
  EXPECT_EQ(unknown_result["content"]["path"], "p/[IDENTIFIER_1]");
  EXPECT_TRUE(reference_keys("no_such_tool").empty());
  EXPECT_EQ(reference_keys("browser_close_tab").size(), 2u);
}

}  // namespace
}  // namespace bramble::hooks
