// The stored JSON form of cards: exact bytes, defaults on reading, and what makes a card
// unreadable.
#include <gtest/gtest.h>

#include "bramble/ui_components/stored_form.hpp"
#include "bramble/ui_components/strict_json.hpp"

namespace bramble::ui_components::card {
namespace {

// Wraps one stored component in a minimal valid card and returns it. On a read failure the EXPECT
// records it and a default Component is returned, so the caller's comparison fails instead of
// throwing.
Component only_component(std::string_view stored) {
  auto card = read_card(std::string(R"({"catalogue_version":1,"fallback":"f","components":[)") +
                        std::string(stored) + "]}");
  EXPECT_TRUE(card.has_value()) << (card ? "" : card.error().message);
  return card ? card->components.at(0) : Component{};
}

TEST(StoredCard, BareTextFieldIsWrittenWithItsFlagsInDeclaredOrder) {
  // The aggregate order is catalogue_version, components, fallback. Unset header, placeholder and
  // value are left out of the written form, while multiline and required are always written.
  Card card{1, {TextField{"name", {}, "Name?", {}, false, true, {}}}, "Name?"};
  EXPECT_EQ(write_card(card),
            R"({"catalogue_version":1,"components":[{"kind":"text_field","id":"name","label":"Name?","multiline":false,"required":true}],"fallback":"Name?"})");
}

// write, read, write must give an equal card and identical bytes. The card includes escaped
// quotes, a tab, a backslash, non-ASCII text, CRLF and a raw U+0001.
TEST(StoredCard, EveryKindRoundTripsByteForByte) {
  Card card{1,
            {TextField{"client", "Client", "Who is \"it\"?", "e.g. Harbour", true, false,
                       "line 1\nline 2\ttab \\ é 😀"},
             Choice{"tone", "Tone", "Which tone?", {"Formal", "Casual"}, false},
             Choice{"size", {}, "Size?", {"S", "M"}, true},
             EmailDraft{"draft", {"a@example.com", "b@example.com"}, {}, "Re: plan",
                        "Dear [[Client name]],\r\n\u0001bye"}},
            "fallback \"text\"\n"};
  std::string first = write_card(card);
  auto read = read_card(first);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, card);
  EXPECT_EQ(write_card(*read), first);
  // An empty cc list is still written, as [], rather than left out.
  EXPECT_NE(first.find(R"("cc":[])"), std::string::npos);
  EXPECT_NE(first.find(R"(\u0001)"), std::string::npos);

  // The JSON values carry the same members: in declared order they dump to the same bytes.
  EXPECT_EQ(to_ordered_json(card).dump(), first);
  auto from_value = read_card(to_json(card));
  ASSERT_TRUE(from_value.has_value());
  EXPECT_EQ(*from_value, card);
}

// Reading fills in defaults. A text field without required is required, and multiline defaults to
// false. A null header or value reads as absent. A choice without allow_other allows other
// answers.
TEST(StoredCard, AbsentMembersTakeTheirDefaults) {
  EXPECT_EQ(only_component(R"({"kind":"text_field","id":"a","label":"L"})"),
            Component(TextField{"a", {}, "L", {}, false, true, {}}));
  EXPECT_EQ(only_component(R"({"kind":"text_field","id":"a","label":"L","required":false,"header":null,"value":null})"),
            Component(TextField{"a", {}, "L", {}, false, false, {}}));
  EXPECT_EQ(only_component(R"({"kind":"choice","id":"c","label":"L","options":["x","y"]})"),
            Component(Choice{"c", {}, "L", {"x", "y"}, true}));
  // Members a kind does not have are dropped, and the kind may come anywhere in the object.
  Component draft = only_component(
      R"({"id":"d","header":"x","to":["a@b.c"],"subject":"S","body":"B","kind":"email_draft","extra":1})");
  // The draft reads without its header and "extra", which it does not have, and "kind" placed last
  // still picks the type. A missing cc reads as an empty list.
  EXPECT_EQ(draft, Component(EmailDraft{"d", {"a@b.c"}, {}, "S", "B"}));
  std::string out;
  append_component(out, draft);
  // Written back, kind comes first and cc appears as [] even though the stored object had none.
  EXPECT_EQ(out, R"({"kind":"email_draft","id":"d","to":["a@b.c"],"cc":[],"subject":"S","body":"B"})");
}

// Each case pins both the error code and the path of the deepest offending member. A root that is
// not an object has an empty path, and text after the JSON is invalid_json.
TEST(StoredCard, MalformedCardsAreUnreadableAndSayWhere) {
  struct Case {
    std::string text;
    std::string code;
    std::string path;
  };
  const std::string head = R"({"catalogue_version":1,"fallback":"f","components":[)";
  // Unlike header and value, multiline and cc may not be null, and an email draft must have "to".
  // catalogue_version must be a non-negative integer below 2^32, so -1, 1.5 and 4294967296 are
  // each refused. A repeated member is a duplicate_member at any depth.
  const std::vector<Case> cases{
      {head + R"({"kind":"slider","id":"a","label":"L"}]})", "unreadable", "components[0].kind"},
      {head + R"({"id":"a","label":"L"}]})", "unreadable", "components[0].kind"},
      {head + R"({"kind":7,"id":"a","label":"L"}]})", "unreadable", "components[0].kind"},
      {head + R"("text_field"]})", "unreadable", "components[0]"},
      {head + R"({"kind":"text_field","id":"a"}]})", "unreadable", "components[0].label"},
      {head + R"({"kind":"text_field","id":"a","label":"L","multiline":null}]})", "unreadable",
       "components[0].multiline"},
      {head + R"({"kind":"text_field","id":"a","label":"L","header":3}]})", "unreadable",
       "components[0].header"},
      {head + R"({"kind":"choice","id":"a","label":"L","options":["x",1]}]})", "unreadable",
       "components[0].options[1]"},
      {head + R"({"kind":"email_draft","id":"d","subject":"S","body":"B"}]})", "unreadable",
       "components[0].to"},
      {head + R"({"kind":"email_draft","id":"d","to":[],"cc":null,"subject":"S","body":"B"}]})",
       "unreadable", "components[0].cc"},
      {head + R"({"kind":"text_field","id":"a","label":"L"},{"kind":"text_field","id":"b","label":"L","label":"M"}]})",
       "duplicate_member", "components[1].label"},
      {R"({"catalogue_version":1,"components":[],"fallback":"f","fallback":"g"})",
       "duplicate_member", "fallback"},
      {R"({"components":[],"fallback":"f"})", "unreadable", "catalogue_version"},
      {R"({"catalogue_version":-1,"components":[],"fallback":"f"})", "unreadable",
       "catalogue_version"},
      {R"({"catalogue_version":1.5,"components":[],"fallback":"f"})", "unreadable",
       "catalogue_version"},
      {R"({"catalogue_version":4294967296,"components":[],"fallback":"f"})", "unreadable",
       "catalogue_version"},
      {R"({"catalogue_version":1,"components":[]})", "unreadable", "fallback"},
      {R"({"catalogue_version":1,"components":{},"fallback":"f"})", "unreadable", "components"},
      {R"([1])", "unreadable", ""},
      {R"({"catalogue_version":1,"components":[],"fallback":"f"} x)", "invalid_json", ""},
  };
  // Checking the path as well as the code catches a refusal with the right code at the wrong
  // member.
  for (const auto& c : cases) {
    auto card = read_card(c.text);
    ASSERT_FALSE(card.has_value()) << c.text;
    EXPECT_EQ(card.error().code, c.code) << c.text;
    EXPECT_EQ(card.error().path, c.path) << c.text;
  }
}

// parse_strict reports a member repeated within one object under its full path and refuses deep
// nesting. Keys shared by different objects are allowed.
TEST(StrictJson, NamesTheRepeatedMemberAndRefusesDeepNesting) {
  auto repeated = parse_strict(R"({"a":[{"b":1},{"c":{"d":1,"d":2}}]})");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().code, "duplicate_member");
  EXPECT_EQ(repeated.error().path, "a[1].c.d");
  EXPECT_EQ(repeated.error().message, "a[1].c.d is given twice; give each field once");

  // The same key in sibling objects is no repetition.
  auto siblings = parse_strict(R"({"a":{"k":1},"b":{"k":2},"k":[{"k":1},{"k":2}]})");
  // The strict result must equal the ordinary parse of the same text.
  ASSERT_TRUE(siblings.has_value());
  EXPECT_EQ(*siblings, nlohmann::json::parse(R"({"a":{"k":1},"b":{"k":2},"k":[{"k":1},{"k":2}]})"));

  // 200 nested arrays are refused while 100 pass, which bounds the depth limit without pinning it.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto too_deep = parse_strict(deep);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().code, "too_deep");
  EXPECT_TRUE(parse_strict(std::string(100, '[') + std::string(100, ']')).has_value());

  // 0xFF never occurs in UTF-8, so the string makes the document invalid_json.
  EXPECT_EQ(parse_strict("{\"a\":\"\xff\"}").error().code, "invalid_json");
}

}  // namespace
}  // namespace bramble::ui_components::card
