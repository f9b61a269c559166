#include "bramble/file_guard/text_check.hpp"

#include <gtest/gtest.h>

namespace {

using namespace bramble::file_guard;

Result<Report> check(Kind kind, const std::string& bytes) {
  Report report;
  report.kind = kind;
  if (auto checked = text::inspect(kind, bytes, report); !checked) return std::unexpected(checked.error());
  return report;
}

std::string verdict(Kind kind, const std::string& bytes) {
  auto report = check(kind, bytes);
  return report ? "accepted" : report.error().message;
}

TEST(TextCheck, AcceptsOnlyUtf8PlainText) {
  const struct {
    Kind kind;
    std::string bytes;
    const char* expected;
  } cases[] = {
      {Kind::txt, "", "the file is empty"},
      {Kind::txt, "a", "accepted"},
      {Kind::csv, std::string("\xFF\xFE" "a\0", 4), "the CSV file is UTF-16 text; only UTF-8 text files are accepted"},
      {Kind::txt, "\xFE\xFF", "the text file is UTF-16 text; only UTF-8 text files are accepted"},
      {Kind::txt, "caf\xE9", "the text file is not UTF-8 text; only UTF-8 text files are accepted"},
      {Kind::txt, std::string("a\0b", 3), "the text file contains NUL bytes, so it is not plain text"},
      {Kind::txt, "a\x0B" "b", "the text file contains control characters, so it is not plain text"},
      {Kind::txt, "a\x7F\u0085\tb\r\n\f", "accepted"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.kind, c.bytes), c.expected) << testing::PrintToString(c.bytes);
  auto bom_only = check(Kind::csv, "\xEF\xBB\xBF");
  ASSERT_TRUE(bom_only);
  EXPECT_EQ(bom_only->text, "");
  EXPECT_EQ(bom_only->rows, 0u);
  EXPECT_EQ(check(Kind::txt, "a")->text, "a");
}

TEST(CsvCheck, CountsRecordsWithContent) {
  const struct {
    std::string bytes;
    std::uint32_t rows;
  } cases[] = {
      {"a,b\n1,2\n", 2}, {"a,b\n\n1,2", 2}, {"a\r\nb\rc", 3}, {"\"x\ny\",z\n", 1}, {",\n", 1}, {"\n\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(check(Kind::csv, c.bytes)->rows, c.rows) << testing::PrintToString(c.bytes);
}

TEST(CsvCheck, RefusesFormulaCellsThatReachOutside) {
  const struct {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"=1+2,-5,+1 (555) 010-9999,-12.5%,-hello", "accepted"},
      {"a,=SUM(A1:A3)", "row 1, column 2) starting with \"=\""},
      {"@HYPERLINK(x)", "row 1, column 1) starting with \"@\""},
      {"a\n\n b, =cmd|x!A0", "row 3, column 2) starting with \"=\""},
      {"-2+cmd|x", "row 1, column 1) starting with \"-\""},
      {"x;\"=IMPORTXML(x)\"", "row 1, column 2) starting with \"=\""},
      {"\"\t(x)\"", "row 1, column 1) starting with \"\\t\""},
      {"\uFF1D\uFF08x", "row 1, column 1) starting with \"\\u{ff1d}\""},
      {"\uFF0B1\uFF5Ccmd", "row 1, column 1) starting with \"\\u{ff0b}\""},
      {"a\"b,c", "accepted"},
  };
  for (const auto& c : cases) {
    const std::string got = verdict(Kind::csv, c.bytes);
    if (c.expected == "accepted") {
      EXPECT_EQ(got, "accepted") << c.bytes;
    } else {
      EXPECT_EQ(got, "the CSV file has a cell (" + c.expected +
                         " that spreadsheet apps would run as a formula able to fetch from the internet or start a program")
          << c.bytes;
    }
  }
  // Separators: comma, semicolon and tab all split cells.
  EXPECT_EQ(verdict(Kind::csv, "a;b\t=x(1)"), "the CSV file has a cell (row 1, column 3) starting with \"=\" that spreadsheet apps would run as a formula able to fetch from the internet or start a program");
  // The same text in a text file is not read as cells.
  EXPECT_EQ(verdict(Kind::txt, "=SUM(A1)"), "accepted");
}

}  // namespace
