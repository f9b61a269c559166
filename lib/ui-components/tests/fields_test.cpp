// Reading the model's JSON field by field, and "[[Label]]" placeholders.
#include <gtest/gtest.h>

#include <optional>

#include "bramble/ui_components/fields.hpp"
#include "bramble/ui_components/placeholder.hpp"

namespace bramble::ui_components {
namespace {

using nlohmann::json;

// Returns the refusal text, or nullopt on success, so each expected refusal compares in one
// EXPECT_EQ.
std::optional<std::string> refusal_of(const Result<void>& result) {
  if (result) return std::nullopt;
  return result.error().message;
}

// Some cases trip two checks at once, so the expected sentence shows which check runs first.
// Emptiness beats length: "   " exceeds 2 characters but is reported empty. Direction controls
// beat other invisible characters.
TEST(CheckText, RefusesInTheOrderOfItsTests) {
  struct Case {
    std::string text;
    std::size_t max_chars;
    bool multiline;
    std::optional<std::string> refusal;
  };
  // Blank means only whitespace, including U+3000 and U+00A0. Length counts surrounding spaces: "
  // abc " is 5 characters, over 4. U+0085 is refused as a control character even when multiline is
  // allowed. Tab and CRLF pass only when multiline is true.
  const std::vector<Case> cases{
      {"   ", 2, false,
       "f is empty; write some text, or leave the field out where it is optional"},
      {"\u3000\u00a0", 10, false,
       "f is empty; write some text, or leave the field out where it is optional"},
      {"abcde", 5, false, std::nullopt},
      {"abcdef", 5, false, "f has 6 characters; it takes at most 5. Shorten it."},
      // Code points are counted, not bytes.
      {"😀😀😀😀😀", 5, false, std::nullopt},
      {" abc ", 4, false, "f has 5 characters; it takes at most 4. Shorten it."},
      // U+202E is also a format character; the direction sentence comes first.
      {"a\u200bb\u202e", 10, false, "f holds a text-direction control character; remove it"},
      {"a\u2067", 10, false, "f holds a text-direction control character; remove it"},
      {"a\u200bb", 10, false,
       "f holds the invisible character U+200B (a zero-width or formatting character); remove it "
       "and write the text with visible characters only"},
      {"tag\U000E0020", 10, false,
       "f holds the invisible character U+E0020 (a zero-width or formatting character); remove "
       "it and write the text with visible characters only"},
      {"bell\a", 10, true, "f holds the control character U+0007; remove it"},
      {std::string("nul\0x", 5), 10, true, "f holds the control character U+0000; remove it"},
      {std::string("nul\0x", 5), 10, false, "f holds the control character U+0000; remove it"},
      {"a\u0085b", 10, true, "f holds the control character U+0085; remove it"},
      {"a\tb", 10, false, "f must be one line; remove the line break or tab"},
      {"a\r\nb", 10, false, "f must be one line; remove the line break or tab"},
      {"a\tb\r\nc", 10, true, std::nullopt},
  };
  // The text is streamed so that a failing case can be identified.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of(fields::check_text(c.text, "f", c.max_chars, c.multiline)), c.refusal)
        << c.text;
  }
}

// The test sweeps every code point from U+00A0 to U+10FFFF, skipping surrogates. check_text must
// refuse as invisible or direction-control exactly the code points in the listed ranges.
TEST(CheckText, InvisibleCharactersAreExactlyTheFormatCategory) {
  // The format characters a card refuses, as Unicode 15 lists them.
  const std::vector<std::pair<char32_t, char32_t>> format_ranges{
      {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},
      {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x180E, 0x180E},
      {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x206F},
      {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}};
  // Inclusive range test over the 21 listed ranges, scanned linearly.
  auto listed = [&](char32_t c) {
    for (auto [first, last] : format_ranges) {
      if (c >= first && c <= last) return true;
    }
    return false;
  };
  // The encoder handles c >= 0x80 only: two bytes below 0x800, three below 0x10000, four
  // otherwise. All branches share the last continuation byte. Example: U+00AD gives
  // 0xC0|(0xAD>>6)=0xC2, then 0x80|(0xAD&0x3F)=0xAD.
  auto utf8 = [](char32_t c) {
    std::string out;
    if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (c & 0x3F));
    return out;
  };
  // Starting at U+00A0 keeps every input inside the encoder's multi-byte branches. C0 and C1
  // controls are covered by the case table instead.
  for (char32_t c = 0xA0; c <= 0x10FFFF; ++c) {
    // Surrogates are not characters of their own and cannot be encoded in UTF-8, so they are
    // skipped.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // The leading "x" keeps the text from counting as empty. Multiline is true and the text stays
    // within 10 characters, so only the character checks can refuse it.
    auto refusal = refusal_of(fields::check_text("x" + utf8(c), "f", 10, true));
    // Both wordings count, because direction controls such as U+202A..U+202E lie inside the format
    // ranges but get their own sentence.
    bool refused_as_invisible =
        refusal && (refusal->find("invisible character") != std::string::npos ||
                    refusal->find("text-direction") != std::string::npos);
    // ASSERT stops the sweep at the first mismatch, printed in hex, instead of reporting
    // thousands.
    ASSERT_EQ(refused_as_invisible, listed(c)) << std::hex << static_cast<unsigned>(c);
  }
}

// An id must be 1 to 40 ASCII letters, digits, _ or -. Each of a space, the empty string, a
// non-ASCII letter and 41 characters is refused on its own.
TEST(CheckId, TakesOnlyShortAsciiIds) {
  EXPECT_FALSE(refusal_of(fields::check_id("client_name", "q.id")));
  EXPECT_FALSE(refusal_of(fields::check_id(std::string(40, 'a'), "q.id")));
  for (const std::string& bad : std::vector<std::string>{"client name", "", "é", std::string(41, 'a')}) {
    EXPECT_TRUE(refusal_of(fields::check_id(bad, "q.id"))) << bad;
  }
  EXPECT_EQ(refusal_of(fields::check_id("client name", "q.id")),
            "q.id \"client name\" is not a valid id; use 1 to 40 letters, digits, _ or - "
            "(\"tone\", \"client_name\")");
  // The echoed id is clipped to 50 characters plus U+2026, a different limit from the id's own 40.
  // So 60 'b's show as 50 and an ellipsis.
  EXPECT_EQ(refusal_of(fields::check_id(std::string(60, 'b'), "q.id")),
            "q.id \"" + std::string(50, 'b') +
                "\u2026\" is not a valid id; use 1 to 40 letters, digits, _ or - (\"tone\", "
                "\"client_name\")");
}

// clip counts characters, not bytes. "ééé" is six bytes, yet a limit of 2 keeps two whole é and
// adds U+2026. Text at the limit comes back with no mark.
TEST(Clip, CutsAtCharactersAndMarksTheCut) {
  EXPECT_EQ(fields::clip("abc", 3), "abc");
  EXPECT_EQ(fields::clip("abcd", 3), "abc\u2026");
  EXPECT_EQ(fields::clip("ééé", 2), "éé\u2026");
}

TEST(FieldObject, ReadsMembersAndNamesThemByPath) {
  json value = json::parse(R"({"flag":true,"none":null,"name":"Ann","n":3,
                               "list":["a","b"],"holes":["a",null],"questions":[1]})");
  // The second argument is the path used in refusals. Here the top-level name "arguments" yields
  // bare member paths, while the nested prefix is joined to members with a dot.
  fields::Object top(value.get_ref<const json::object_t&>(), "arguments");
  fields::Object nested(value.get_ref<const json::object_t&>(), "questions[0]");
  EXPECT_EQ(top.path("questions"), "questions");
  EXPECT_EQ(nested.path("label"), "questions[0].label");

  // null reads exactly like an absent member.
  EXPECT_EQ(nested.flag("none").value(), std::nullopt);
  EXPECT_EQ(nested.text("none", 10, false).value(), std::nullopt);
  EXPECT_TRUE(nested.texts("none", 3, 10, false).value().empty());
  // present_list signals absence with a null pointer rather than an empty list.
  EXPECT_EQ(nested.present_list("none").value(), nullptr);
  EXPECT_EQ(nested.required_text("none", 10, false).error().message,
            "questions[0].none is missing; add it");

  EXPECT_EQ(nested.flag("flag").value(), std::optional<bool>(true));
  EXPECT_EQ(nested.text("name", 10, false).value(), std::optional<std::string>("Ann"));
  EXPECT_EQ(nested.texts("list", 2, 10, false).value(), (std::vector<std::string>{"a", "b"}));

  struct Case {
    Result<void> result;
    std::string refusal;
  };
  // Reduces any Result to Result<void> while keeping its error, so readers with different value
  // types fit in one table.
  auto fails = [](auto result) -> Result<void> {
    if (result) return {};
    return std::unexpected(result.error());
  };
  // Each refusal names the full path and the JSON type it found. List items carry their index
  // ("holes[1]"). A limit of 0 characters refuses even one. only() lists the allowed fields in the
  // order it was given and reports the first member not among them.
  const std::vector<Case> cases{
      {fails(nested.flag("n")), "questions[0].n must be true or false, not a number"},
      {fails(nested.text("flag", 10, false)), "questions[0].flag must be text, not true or false"},
      {fails(nested.text("name", 2, false)),
       "questions[0].name has 3 characters; it takes at most 2. Shorten it."},
      {fails(nested.texts("name", 3, 10, false)),
       "questions[0].name must be a list of texts, not text"},
      {fails(nested.texts("holes", 2, 10, false)), "questions[0].holes[1] must be text, not null"},
      // The count is checked before any item.
      {fails(nested.texts("holes", 1, 10, false)),
       "questions[0].holes has 2 entries; it takes at most 1. Drop some."},
      {fails(nested.texts("list", 2, 0, false)),
       "questions[0].list[0] has 1 characters; it takes at most 0. Shorten it."},
      {fails(nested.present_list("name")), "questions[0].name must be a list, not text"},
      {nested.only({"flag", "holes", "list", "n", "name", "none", "questions"}, "a thing"), ""},
      // Members are visited in byte order: "flag" comes before "name".
      {nested.only({"questions", "list", "holes", "n", "none"}, "a thing"),
       "questions[0].flag is not a field of a thing; its fields are questions, list, holes, n, "
       "none. Drop it."},
  };
  // An empty refusal marks a case that must succeed. The index is streamed because the cases carry
  // no text of their own.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].refusal.empty()) {
      EXPECT_TRUE(cases[i].result.has_value()) << i;
    } else {
      ASSERT_FALSE(cases[i].result.has_value()) << i;
      EXPECT_EQ(cases[i].result.error().message, cases[i].refusal) << i;
    }
  }
}

// Segments come out in text order. A "]]" with no "[[" stays literal, a third "]" after a
// placeholder becomes a literal "]", and a repeated label is kept twice. A 40-character label is
// accepted.
TEST(Placeholders, SplitTextIntoLiteralsAndLabels) {
  using placeholder::Literal;
  using placeholder::Placeholder;
  using Segments = std::vector<placeholder::Segment>;
  struct Case {
    std::string text;
    Segments segments;
  };
  const std::vector<Case> cases{
      {"Dear [[Client name]],", {Literal{"Dear "}, Placeholder{"Client name"}, Literal{","}}},
      {"", {}},
      {"no gaps ]] here", {Literal{"no gaps ]] here"}}},
      {"[[Name]]]", {Placeholder{"Name"}, Literal{"]"}}},
      {"[[a]][[a]]", {Placeholder{"a"}, Placeholder{"a"}}},
      {"[[" + std::string(40, 'x') + "]]", {Placeholder{std::string(40, 'x')}}},
      {"[[Ünïcode name]] ok", {Placeholder{"Ünïcode name"}, Literal{" ok"}}},
  };
  for (const auto& c : cases) {
    auto parsed = placeholder::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.segments) << c.text;
  }
}

// Each error holds the excerpt from the offending "[[", that "[["'s position, and the kind. "é
// [[a\nb]]" reports 2, so positions count characters, not bytes. A blank label is Empty, not
// Spaces. A 41-character label's excerpt is cut to 24 characters plus U+2026. Parsing continues
// past good placeholders to the bad one at 11.
TEST(Placeholders, ReportKindPositionAndExcerpt) {
  using placeholder::Kind;
  struct Case {
    std::string text;
    Kind kind;
    std::uint64_t at;
    std::string excerpt;
  };
  const std::vector<Case> cases{
      {"Hi [[ Name]]", Kind::Spaces, 3, "[[ Name]]"},
      {"[[Name", Kind::Unclosed, 0, "[[Name"},
      {"[[[Name]]", Kind::Bracket, 0, "[[[Name]]"},
      {"ok [[]] then", Kind::Empty, 3, "[[]] then"},
      {"[[  ]]", Kind::Empty, 0, "[[  ]]"},
      {"é [[a\nb]]", Kind::LineBreak, 2, "[[a\nb]]"},
      {"[[" + std::string(41, 'x') + "]]", Kind::TooLong, 0, "[[" + std::string(22, 'x') + "\u2026"},
      {"[[ok]] and [[Name ]]", Kind::Spaces, 11, "[[Name ]]"},
  };
  for (const auto& c : cases) {
    auto parsed = placeholder::parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), (placeholder::Error{c.excerpt, c.at, c.kind})) << c.text;
  }
}

// message(field) puts together the field name, the problem, the character position and the quoted
// excerpt, then a fixed instruction. "Thanks again" is 12 characters, so the "[[" sits at 12.
TEST(Placeholders, ErrorSentenceNamesTheField) {
  auto parsed = placeholder::parse("Thanks again[[Client name, thanks");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message("body"),
            "body has a [[ with no ]] after it at character 12 (\"[[Client name, thanks\"). Write "
            "each missing fact as [[Label]]: a short label on one line, no brackets inside, such "
            "as [[Client name]]; or remove the [[.");
}

}  // namespace
}  // namespace bramble::ui_components
