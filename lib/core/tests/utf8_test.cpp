#include "bramble/core/utf8.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace bramble::core::utf8 {
namespace {

using namespace std::string_view_literals;

TEST(Utf8, DecodesWellFormedScalarsAndRefusesIllFormedOnesByteByByte) {
  struct Case {
    std::string_view text;
    Scalar expected;
  };
  const Case cases[] = {
      {"A", {U'A', 1, true}},
      {"\xC3\xA9", {U'\u00E9', 2, true}},
      {"\xE2\x80\xA8", {U'\u2028', 3, true}},
      {"\xF0\x9F\x98\x80", {U'\U0001F600', 4, true}},
      {"\x80", {0x80, 1, false}},              // a stray continuation byte
      {"\xC3", {0xC3, 1, false}},              // cut short by the end
      {"\xE2\x80" "A", {0xE2, 1, false}},      // cut short by a new character
      {"\xC0\xAF", {0xC0, 1, false}},          // overlong
      {"\xED\xA0\x80", {0xED, 1, false}},      // a surrogate
      {"\xF4\x90\x80\x80", {0xF4, 1, false}},  // past U+10FFFF
      {"\xFF", {0xFF, 1, false}},
  };
  for (const auto& c : cases) {
    const auto got = decode(c.text, 0);
    EXPECT_EQ(got.value, c.expected.value) << c.text;
    EXPECT_EQ(got.length, c.expected.length) << c.text;
    EXPECT_EQ(got.valid, c.expected.valid) << c.text;
  }
  EXPECT_EQ(decode("a\xC3\xA9", 1).value, U'\u00E9');
  EXPECT_TRUE(is_valid("plain, caf\xC3\xA9, \xF0\x9F\x98\x80"));
  EXPECT_TRUE(is_valid(""));
  EXPECT_FALSE(is_valid("caf\xC3"));
}

TEST(Utf8, CountsCharactersNotBytes) {
  EXPECT_EQ(character_count(""), 0u);
  EXPECT_EQ(character_count("caf\xC3\xA9 \xF0\x9F\x98\x80"), 6u);
  // Ill-formed bytes still count once for each byte that could start a character.
  EXPECT_EQ(character_count("\xC3" "a\x80"), 2u);
}

}  // namespace
}  // namespace bramble::core::utf8
