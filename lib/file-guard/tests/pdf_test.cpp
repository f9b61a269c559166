#include "bramble/file_guard/pdf.hpp"

#include <gtest/gtest.h>

#include "bramble/file_guard/inspect.hpp"
#include "fixtures.hpp"

namespace {

using namespace bramble::file_guard;
using fixtures::stream;

std::string load_error(const std::string& bytes, std::uint64_t limit = 52'428'800) {
  auto document = load_safe_pdf(bytes, limit);
  return document ? "loaded" : document.error().message;
}

// A one-page document whose catalog (object 1) carries `catalog_extra`, with extra objects
// numbered from 5.
std::string one_page(const std::string& catalog_extra, const std::vector<std::string>& extra = {},
                     const std::string& page_extra = "") {
  std::vector<std::string> bodies = {
      "<< /Type /Catalog /Pages 2 0 R " + catalog_extra + " >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Contents 4 0 R " + page_extra + " >>",
      stream("", "BT ET"),
  };
  bodies.insert(bodies.end(), extra.begin(), extra.end());
  return fixtures::pdf(bodies);
}

std::string pages_pdf(int count) {
  std::vector<std::string> bodies = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (int i = 0; i < count; ++i) {
    kids += std::to_string(3 + i) + " 0 R ";
    bodies.push_back("<< /Type /Page /Parent 2 0 R >>");
  }
  bodies[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + " >>";
  return fixtures::pdf(bodies);
}

TEST(LoadSafePdf, RefusesWhatTheProgramWillNotUse) {
  const std::string good = one_page("");
  const struct {
    std::string bytes;
    const char* expected;
  } cases[] = {
      {good, "loaded"},
      {"%PDF-1.7\nnot really", "Invalid PDF"},
      {fixtures::pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"}), "PDF contains no pages"},
      {fixtures::pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", "<< /Type /Page >>",
                      "<< /Filter /Standard /V 2 /R 3 >>"},
                     "/Encrypt 4 0 R /ID [<00> <00>]"),
       "Encrypted PDFs must be unlocked before Tidemark can use them"},
      {pages_pdf(1000), "loaded"},
      {pages_pdf(1001), "PDF contains too many pages"},
      {one_page("/Names << /JavaScript 5 0 R >>", {"<< /Names [(a) 6 0 R] >>"}), "PDF contains forbidden active or embedded content"},
      {one_page("/Names << /EmbeddedFiles 5 0 R >>", {"<< >>"}), "PDF contains forbidden active or embedded content"},
      {one_page("", {}, "/AA << /O << /S /URI /URI (http://x) >> >>"), "PDF contains forbidden active or embedded content"},
      {one_page("", {"<< /Type /Annot /Subtype /Link /A << /S /Launch /F (calc.exe) >> >>"}),
       "PDF contains forbidden active or embedded content"},
      {one_page("", {"<< /Type /Annot /Subtype /Link /A << /S /URI /URI (https://example.com) >> >>"}), "loaded"},
      {one_page("/OpenAction [3 0 R /Fit]"), "loaded"},
      {one_page("/OpenAction 5 0 R", {"<< /S /GoTo /D (chapter1) >>"}), "loaded"},
      {one_page("/OpenAction << /S /GoTo /D [3 0 R /XYZ 0 0 null] /Next 5 0 R >>", {"<< /S /GoTo /D (x) >>"}),
       "PDF contains forbidden active or embedded content"},
      {one_page("/OpenAction << /S /JavaScript /JS (app.alert(1)) >>"), "PDF contains forbidden active or embedded content"},
      {one_page("/OpenAction []"), "PDF contains forbidden active or embedded content"},
      {one_page("/OpenAction 9 0 R"), "PDF contains forbidden active or embedded content"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.bytes), c.expected) << c.bytes.substr(0, 200);
  // A trailer that carries a forbidden key is refused like any object.
  EXPECT_EQ(load_error(fixtures::pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] >>", "<< /Type /Page >>"},
                                     "/AA << >>")),
            "PDF contains forbidden active or embedded content");
  EXPECT_EQ(load_error(good, good.size()), "loaded");
  EXPECT_EQ(load_error(good, good.size() - 1), "PDF exceeds the local safety limit");
}

TEST(LoadSafePdf, ReadsCrossReferenceStreamsObjectStreamsAndPrevChains) {
  // Objects 1 to 3 live in object stream 4; object 5 is the cross-reference stream.
  const std::string objects[] = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                 "<< /Type /Page /Parent 2 0 R >>"};
  std::string header, inner;
  for (int i = 0; i < 3; ++i) {
    header += std::to_string(i + 1) + " " + std::to_string(inner.size()) + " ";
    inner += objects[i] + " ";
  }
  std::string out = "%PDF-1.7\n";
  const std::size_t objstm = out.size();
  out += "4 0 obj\n" + stream("/Type /ObjStm /N 3 /First " + std::to_string(header.size()), header + inner) + "\nendobj\n";
  const std::size_t xref = out.size();
  std::string rows;
  const auto row = [&](int type, std::uint32_t second, int third) {
    rows.push_back(static_cast<char>(type));
    for (int k = 3; k >= 0; --k) rows.push_back(static_cast<char>((second >> (8 * k)) & 0xFF));
    rows.push_back(static_cast<char>(third >> 8));
    rows.push_back(static_cast<char>(third & 0xFF));
  };
  row(0, 0, 65535);
  row(2, 4, 0);
  row(2, 4, 1);
  row(2, 4, 2);
  row(1, static_cast<std::uint32_t>(objstm), 0);
  row(1, static_cast<std::uint32_t>(xref), 0);
  out += "5 0 obj\n" + stream("/Type /XRef /Size 6 /W [1 4 2] /Root 1 0 R", rows) + "\nendobj\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  auto document = load_safe_pdf(out, 1 << 20);
  ASSERT_TRUE(document) << document.error().describe();
  EXPECT_EQ(document->pages().size(), 1u);

  // An update section whose /Prev names the original table; the update adds a forbidden action.
  std::string updated = one_page("");
  const std::size_t prev = std::stoul(updated.substr(updated.rfind("startxref") + 10));
  const std::size_t added = updated.size();
  updated += "5 0 obj\n<< /S /Launch /F (x) >>\nendobj\n";
  const std::size_t section = updated.size();
  char line[32];
  std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", added);
  updated += "xref\n5 1\n" + std::string(line) + "trailer\n<< /Size 6 /Root 1 0 R /Prev " + std::to_string(prev) +
             " >>\nstartxref\n" + std::to_string(section) + "\n%%EOF\n";
  EXPECT_EQ(load_error(updated), "PDF contains forbidden active or embedded content");

  // A startxref that points at the wrong place, or a file whose table is gone: the objects are
  // found by scanning, and the safety walk still sees them all.
  std::string shifted = one_page("");
  const auto startxref = shifted.rfind("startxref");
  shifted.replace(startxref, std::string::npos, "startxref\n12\n%%EOF\n");
  EXPECT_EQ(load_error(shifted), "loaded");
  std::string no_table = one_page("/OpenAction 5 0 R", {"<< /S /Launch /F (x) >>"});
  no_table.erase(no_table.find("xref\n"), no_table.find("trailer") - no_table.find("xref\n"));
  EXPECT_EQ(load_error(no_table), "PDF contains forbidden active or embedded content");
  auto rebuilt = load_safe_pdf(out.substr(0, out.rfind("startxref")), 1 << 20);
  ASSERT_TRUE(rebuilt) << rebuilt.error().describe();
  EXPECT_EQ(rebuilt->pages().size(), 1u);
}

TEST(LoadSafePdf, PrefersToUnicodeOverADifferencesEncodingItCannotUse) {
  const std::string cmap =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap 1 begincodespacerange <00> <FF> endcodespacerange "
      "2 beginbfchar <41> <0416> <42> <00660069> endbfchar 1 beginbfrange <43> <44> <0061> endbfrange endcmap end end";
  const auto document_with = [&](const std::string& differences) {
    return fixtures::pdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
        stream("", "BT /F1 12 Tf (ABCD) Tj ET"),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Custom /Encoding 6 0 R /ToUnicode 7 0 R >>",
        "<< /Type /Encoding /Differences " + differences + " >>",
        stream("", cmap),
    });
  };
  for (const std::string differences : {"[65 /A /B /C /D]", "[65 (not a name)]"}) {
    auto document = load_safe_pdf(document_with(differences), 1 << 20);
    ASSERT_TRUE(document) << document.error().describe();
    EXPECT_EQ(*document->page_text(1), "\u0416fiab ");
    const bool removed = !document->get({5, 0})->has("Encoding");
    EXPECT_EQ(removed, differences.find('(') != std::string::npos) << differences;
  }
}

TEST(PdfInspect, RefusesJbig2AndTakesTextFromTheFirstThreePages) {
  const std::string jbig2 = one_page("", {stream("/Type /XObject /Subtype /Image /Filter [/FlateDecode /JBIG2Decode]", "x")});
  EXPECT_EQ(load_error(jbig2), "loaded");
  auto refused = inspect(Kind::pdf, jbig2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "PDF contains a JBIG2 image, which Tidemark does not accept from outside");

  auto three = inspect(Kind::pdf, fixtures::text_pdf({"", "Second page", "Third (page)"}));
  ASSERT_TRUE(three) << three.error().describe();
  EXPECT_EQ(three->pages, 3u);
  EXPECT_EQ(three->text, "Second page Third (page)");

  std::vector<std::string> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back("Page" + std::to_string(i));
  auto report = inspect(Kind::pdf, fixtures::text_pdf(ten));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->pages, 10u);
  EXPECT_EQ(report->text, "Page1 Page2 Page3");
}

TEST(PdfReader, DecodesCompressedContentAndInheritedResources) {
  const std::string content = "BT /F1 12 Tf [(Hel) -300 (lo)] TJ 0 -14 Td (W\\157rld) Tj ET";
  const std::string compressed = "x\x9C" + fixtures::deflate(content) + "0000";
  const std::string bytes = fixtures::pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>",
      stream("/Filter /FlateDecode", compressed),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  });
  auto document = load_safe_pdf(bytes, 1 << 20);
  ASSERT_TRUE(document) << document.error().describe();
  EXPECT_EQ(*document->page_text(1), "Hel lo\nWorld ");
}

}  // namespace

namespace {

// Objects nested inside one another's strings: each offset, parsed alone, reads to the end.
// Without a bound on the bytes parsed this takes quadratic time.
TEST(LoadSafePdf, BoundsTheWorkOfOverlappingObjects) {
  std::string bytes = "%PDF-1.7\n";
  const int count = 60'000;
  for (int i = 1; i <= count; ++i) bytes += std::to_string(i) + " 0 obj\n(\n";
  bytes += std::string(static_cast<std::size_t>(count), ')');
  bytes += "\nendobj\n";
  auto document = bramble::file_guard::load_safe_pdf(bytes, 1 << 24);
  ASSERT_FALSE(document);
  EXPECT_EQ(document.error().message, "Invalid PDF");
}

}  // namespace

namespace {

// A /ToUnicode map of many full-width ranges would otherwise expand to billions of entries,
// and a predictor row wider than its data to a huge buffer.
TEST(PdfReader, StaysBoundedOnHostileMapsAndPredictors) {
  std::string cmap = "1 begincodespacerange <0000> <FFFF> endcodespacerange 20000 beginbfrange ";
  for (int i = 0; i < 20'000; ++i) cmap += "<0000> <FFFF> <0041> ";
  cmap += "endbfrange";
  const std::string bytes = fixtures::pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
      stream("", "BT /F1 1 Tf <0041> Tj ET"),
      "<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /ToUnicode 6 0 R >>",
      stream("", cmap),
      stream("/Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 16777216 /Colors 32 /BitsPerComponent 16 >>",
             "x\x9C" + fixtures::deflate("0123456789")),
  });
  auto document = load_safe_pdf(bytes, 1 << 24);
  ASSERT_TRUE(document) << document.error().describe();
  EXPECT_TRUE(document->page_text(1));
  EXPECT_FALSE(document->decode(*document->get({7, 0}), 1 << 20));
}

}  // namespace
