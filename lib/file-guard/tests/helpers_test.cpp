/*
 * Unit tests for the file guard's small text helpers: mapping a name's extension to a Kind,
 * trimming and cleaning text to a character budget, choosing an article for a label, and turning
 * an uploaded file name into a stem to save under. Each test runs a table of inputs through one
 * function and compares its exact output.
 */
#include "bramble/file_guard/helpers.hpp"

#include <gtest/gtest.h>

#include "bramble/file_guard/kind.hpp"

namespace {

using namespace bramble::file_guard;

TEST(KindFromName, MapsExtensionsWithAsciiCaseFolded) {
  EXPECT_EQ(Kind::from_name("Scan.JPG"), Kind(Kind::jpeg));
  EXPECT_EQ(Kind::from_name(".pdf"), Kind(Kind::pdf));
  EXPECT_EQ(Kind::from_name("a.b.XLSX"), Kind(Kind::xlsx));
  // The extension after the last dot decides, case-folded, so a trailing dot, no dot at all, or an
  // unknown suffix such as jpeg2 each give an empty Kind.
  for (const char* none : {"notes.md", "archive.", "README", "x.jpeg2"}) EXPECT_FALSE(Kind::from_name(none)) << none;
}

TEST(CleanText, CollapsesSpacesDropsInvisiblesAndCountsCharacters) {
  const struct {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"  a\t\n b  ", 10, "a b"},
      {"abcd e", 5, "abcd"},
      {"a \u200B" "b", 10, "ab"},
      {"a\u200B b", 10, "a b"},
      {"a \x07 b", 10, "a b"},
      {"\u00E9t\u00E9 \u00E0 Paris", 5, "\u00E9t\u00E9 \u00E0"},
      {"a\xFF" "b", 10, "a\uFFFD" "b"},
      {"\u3000x\u00A0y\u2029", 10, "x y"},
      {"abc", 0, ""},
  };
  // The budget counts characters, not bytes: the accented case keeps five characters that take
  // seven bytes. A cut that ends on a space loses that space ("abcd e" at 5 gives "abcd"), and a
  // budget of zero gives an empty string.
  for (const auto& c : cases) EXPECT_EQ(clean_text(c.in, c.max), c.out) << c.in;
}

TEST(WithArticle, UsesAnOnlyBeforeCapitalVowels) {
  EXPECT_EQ(with_article("Excel workbook"), "an Excel workbook");
  // Only a capital vowel as the first character earns "an", so lowercase "apple" still gets "a",
  // and an empty label gives "a " with its space.
  EXPECT_EQ(with_article("apple"), "a apple");
  EXPECT_EQ(with_article("PDF"), "a PDF");
  EXPECT_EQ(with_article(""), "a ");
}

TEST(SafeStem, MakesANameSafeToSave) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\Users\\me\\Q3 report: final?.pdf", "Q3 report_ final"},
      {"...", "attachment"},
      {"aux.txt", "file-aux"},
      {"a//b", "b"},
      {".env", "env"},  // the stem keeps its dot, the trim then drops it
      {"a.b.pdf", "a.b"},
      {"lpt1.backup.pdf", "file-lpt1.backup"},
      {"con.txt", "file-con"},
      {"\u00DCber\u200B \u65E5\u672C.docx", "\u00DCber \u65E5\u672C"},
      {"a***b.txt", "a_b"},
      {"dir/", "attachment"},
  };
  // Reserved device names such as aux, con and lpt1 get a "file-" prefix even with more dotted
  // parts after them. A name left with nothing gives "attachment".
  for (const auto& c : cases) EXPECT_EQ(safe_stem(c.in), c.out) << c.in;
  // One hundred x's with the .pdf suffix dropped are cut to 80.
  EXPECT_EQ(safe_stem(std::string(100, 'x') + ".pdf").size(), 80u);
}

}  // namespace
