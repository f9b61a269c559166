// The ask_user input schema and the plain-text fallback of cards.
#include <gtest/gtest.h>

#include "bramble/ui_components/fallback.hpp"
#include "bramble/ui_components/schema.hpp"

namespace bramble::ui_components {
namespace {

using card::Choice;
using card::EmailDraft;
using card::TextField;

// Comparing the dumped text pins every limit and the key order. The keys come out sorted, which is
// how the default nlohmann::json object dumps. The second check shows that repeated calls produce
// identical documents.
TEST(AskUserSchema, SerialisesToTheDocumentTheModelIsGiven) {
  const std::string expected =
      R"({"additionalProperties":false,"properties":{"questions":{"items":{"additionalProperties":false,)"
      R"("properties":{"allow_other":{"type":"boolean"},)"
      R"("header":{"maxLength":20,"minLength":1,"type":"string"},)"
      R"("id":{"maxLength":40,"minLength":1,"type":"string"},)"
      R"("kind":{"enum":["text_field","choice"],"type":"string"},)"
      R"("label":{"maxLength":60,"minLength":1,"type":"string"},)"
      R"("multiline":{"type":"boolean"},)"
      R"("options":{"items":{"maxLength":60,"minLength":1,"type":"string"},"maxItems":6,"minItems":2,"type":"array"},)"
      R"("placeholder":{"maxLength":80,"minLength":1,"type":"string"},)"
      R"("required":{"type":"boolean"},)"
      R"("value":{"maxLength":2000,"minLength":1,"type":"string"}},)"
      R"("required":["kind","id","header","label"],"type":"object"},"maxItems":4,"minItems":1,"type":"array"}},)"
      R"("required":["questions"],"type":"object"})";
  EXPECT_EQ(schema::ask_user().dump(), expected);
  EXPECT_EQ(schema::ask_user().dump(), schema::ask_user().dump());
}

// A text field renders as "header: label", with " (optional)" when not required and a "Suggested:"
// line when it has a value. Its placeholder and multiline flag are not shown. A choice joins its
// options with " / ", and allow_other adds ", or another answer". A draft shows To and Cc only
// when they are non-empty, then a blank line before the body.
TEST(Fallback, RendersEachKindAsPlainText) {
  struct Case {
    card::Component component;
    std::string text;
  };
  const std::vector<Case> cases{
      {TextField{"c", "Client", "What is the client's name?", "hint", false, true, {}},
       "Client: What is the client's name?"},
      {TextField{"c", "Client", "What is the client's name?", {}, true, false, "Harbour Foods"},
       "Client: What is the client's name? (optional)\nSuggested: Harbour Foods"},
      {Choice{"t", {}, "Tone", {"Formal", "Casual"}, false}, "Tone\nOptions: Formal / Casual"},
      {Choice{"t", {}, "Tone", {"Formal", "Casual"}, true},
       "Tone\nOptions: Formal / Casual, or another answer"},
      {EmailDraft{"d", {}, {}, "Plan", "Hi [[Name]]"}, "Email draft\nSubject: Plan\n\nHi [[Name]]"},
      {EmailDraft{"d", {"a@x.com", "b@x.com"}, {"c@x.com"}, "Plan", "Body"},
       "Email draft\nTo: a@x.com, b@x.com\nCc: c@x.com\nSubject: Plan\n\nBody"},
  };
  for (const auto& c : cases) EXPECT_EQ(fallback::block(c.component), c.text) << c.text;

  // write separates blocks with a blank line, and an empty list gives an empty string.
  EXPECT_EQ(fallback::write({}), "");
  EXPECT_EQ(fallback::write({cases[0].component, cases[2].component}),
            "Client: What is the client's name?\n\nTone\nOptions: Formal / Casual");
}

}  // namespace
}  // namespace bramble::ui_components
