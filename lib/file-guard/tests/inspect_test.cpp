/*
 * Tests for the top-level inspect entry point and for the JSON reply format used to pass a check's
 * result back. The first test feeds bytes under a named kind and expects any mismatch to be named
 * by what the contents really are, plus a size limit. The others check that parse_guest_reply
 * accepts only a report whose kind and byte count match what was checked, and that
 * write_guest_reply and parse_guest_reply round-trip a Report.
 */
#include "bramble/file_guard/inspect.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace {

using namespace bramble::file_guard;

std::string verdict(Kind kind, const std::string& bytes) {
  auto report = inspect(kind, bytes);
  return report ? "accepted" : report.error().message;
}

TEST(Inspect, RefusesContentsThatAreNotTheNamedKind) {
  const struct {
    Kind kind;
    std::string bytes;
    const char* expected;
  } cases[] = {
      {Kind::pdf, "", "the file is named as a PDF but its contents are not one"},
      {Kind::txt, "#!/bin/sh\n", "the file is named as a text file but its contents are a script"},
      {Kind::txt, "MZ plain text without a zero byte", "accepted"},
      {Kind::txt, std::string("MZ\x90\0", 4), "the file is named as a text file but its contents are a Windows program"},
      {Kind::docx, std::string("PK\x05\x06", 4) + std::string(18, '\0'),
       "the file is named as a Word document but its contents are a ZIP archive"},
      {Kind::pdf, std::string("PK\x05\x06", 4) + std::string(18, '\0'), "the file is named as a PDF but its contents are a ZIP archive"},
      {Kind::csv, "\xEF\xBB\xBF  <HTML><body>", "the file is named as a CSV file but its contents are an HTML page"},
      {Kind::docx, "%PDF-1.7", "the file is named as a Word document but its contents are a PDF"},
      {Kind::xlsx, "\x89PNG\r\n\x1A\n", "the file is named as an Excel workbook but its contents are a PNG image"},
      {Kind::txt, "<?xml version='1.0'?><svg/>", "the file is named as a text file but its contents are an SVG image"},
      {Kind::txt, std::string(32'769, ' ') + "CD001", "the file is named as a text file but its contents are a disk image"},
      {Kind::csv, "PK\x03\x04", "the file is named as a CSV file but its contents are a ZIP archive"},
  };
  // Text that merely starts with MZ is accepted, while the four-byte form with a zero byte is
  // called a Windows program. The disk-image marker is still found after 32769 bytes of spaces.
  for (const auto& c : cases) EXPECT_EQ(verdict(c.kind, c.bytes), c.expected) << c.bytes.substr(0, 20);
  // The limit is 20 × 1024 × 1024 = 20,971,520 bytes: exactly that many is accepted, and one more
  // is refused.
  EXPECT_EQ(verdict(Kind::txt, std::string(20'971'521, 'a')), "the file is larger than the 20 MB limit");
  EXPECT_EQ(verdict(Kind::txt, std::string(20'971'520, 'a')), "accepted");
}

TEST(GuestReply, AcceptsOnlyAReportOfTheCheckedFile) {
  // Whitespace around the JSON and unknown keys are tolerated. Optional counts and text that are
  // left out stay empty.
  auto plain = parse_guest_reply(R"( {"accepted":{"kind":"pdf","bytes":10,"unknown":[1]}} )", Kind::pdf, 10);
  ASSERT_TRUE(plain) << plain.error().describe();
  EXPECT_FALSE(plain->pages || plain->text || plain->rows);
  const struct {
    std::string output;
    std::uint64_t length;
    const char* expected;
  } cases[] = {
      {R"({"accepted":{"kind":"pdf","bytes":10}})", 11, "the file check described a different file"},
      {R"({"accepted":{"kind":"docx","bytes":10}})", 10, "the file check described a different file"},
      {R"("accepted")", 10, "the file check gave no readable answer"},
      {R"({"accepted":{"kind":"pdf","bytes":10},"refused":"x"})", 10, "the file check gave no readable answer"},
      {R"({"accepted":{"kind":"pdf","bytes":10,"pages":4294967296}})", 10, "the file check gave no readable answer"},
      {R"({"accepted":{"kind":"pdf","bytes":10,"bytes":10}})", 10, "the file check gave no readable answer"},
      {R"({"accepted":{"kind":"pdf","bytes":-1}})", 10, "the file check gave no readable answer"},
      {R"({"refused":"PDF contains\tno pages "})", 10, "PDF contains no pages"},
      {std::string(65'537, ' '), 10, "the file check produced too much output"},
  };
  // Refusals cover a byte count of 11 against 10 checked, a different kind, a bare string, both
  // outcomes at once, a repeated key, a negative size, a page count of 2^32 and output past 65536
  // bytes. Refusal text comes back with its tab and trailing space cleaned.
  for (const auto& c : cases) EXPECT_EQ(parse_guest_reply(c.output, Kind::pdf, c.length).error().message, c.expected) << c.output.substr(0, 60);
}

TEST(GuestReply, TheWriterAndReaderAgreeOnEveryField) {
  Report report;
  report.kind = Kind::csv;
  report.bytes = 123;
  report.rows = 7;
  report.width = 0;
  // A quote, a backslash, a newline and a non-ASCII letter exercise escaping on both the writing
  // and the reading side.
  report.text = "quote \" backslash \\ line\nend \u00E9";
  auto parsed = parse_guest_reply(write_guest_reply(report), Kind::csv, 123);
  ASSERT_TRUE(parsed) << parsed.error().describe();
  // Only the newline differs after reading: it comes back as a single space.
  report.text = "quote \" backslash \\ line end \u00E9";  // the reader cleans the text
  EXPECT_EQ(*parsed, report);
  // A refusal passed through the writer is read back as an error with the same message.
  auto refused = parse_guest_reply(write_guest_reply(refuse("the file is empty")), Kind::csv, 123);
  EXPECT_EQ(refused.error().message, "the file is empty");
}

}  // namespace
