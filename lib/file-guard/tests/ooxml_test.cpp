/*
 * Tests for checking document, workbook and presentation packages built in memory. They cover the
 * text extracted from each kind and the refusal of fields, formulas, parts, relationships and
 * actions that run programs or load outside content. They also check how a package is named by
 * what it really is, how embedded documents are checked one level deep, and how relationship
 * targets resolve. Most cases start from a minimal one-paragraph document, add or override parts,
 * and compare the verdict string.
 */
#include "bramble/file_guard/ooxml.hpp"

#include <gtest/gtest.h>

#include "bramble/file_guard/inspect.hpp"
#include "fixtures.hpp"

namespace {

using namespace bramble::file_guard;

constexpr const char* kDocxType = "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";

// The refusal of checking `bytes` as `kind`, or "accepted".
std::string verdict(Kind kind, const std::string& bytes) {
  auto report = inspect(kind, bytes);
  return report ? "accepted" : report.error().message;
}

// Builds a paragraph holding one complex field: a begin marker, each string as its own instrText
// run, then separate, a result run and end. Splitting the instruction across runs checks that the
// runs are joined before the name is read, so "DDE" plus "AUTO " gives DDEAUTO.
std::string field(const std::vector<std::string>& instruction_runs) {
  std::string xml = R"(<w:p><w:r><w:fldChar w:fldCharType="begin"/></w:r>)";
  for (const auto& run : instruction_runs) xml += "<w:r><w:instrText>" + run + "</w:instrText></w:r>";
  return xml + R"(<w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>x</w:t></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r></w:p>)";
}

TEST(OoxmlInspect, APlainDocumentGivesItsCleanedText) {
  // Doubled spaces collapse, the tab and the break become spaces, and text inside w:del is left
  // out.
  const std::string body = fixtures::paragraph("Quarterly  report") + "<w:p><w:r><w:t>Revenue</w:t><w:tab/><w:t>grew</w:t><w:br/><w:t>again</w:t></w:r></w:p>" +
                           "<w:p><w:del><w:r><w:delText>gone</w:delText></w:r></w:del></w:p>";
  auto report = inspect(Kind::docx, fixtures::docx(body));
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->text, "Quarterly report Revenue grew again");
  EXPECT_FALSE(report->sheets);
}

TEST(OoxmlInspect, KeepsOnlyTheFirst4000CharactersOfALongDocument) {
  std::string body;
  // 2000 five-letter words with a space between them make 11999 characters, which must be cut to
  // exactly 4000.
  for (int i = 0; i < 2000; ++i) body += fixtures::paragraph("word" + std::to_string(i % 10));
  auto report = inspect(Kind::docx, fixtures::docx(body));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->text->size(), 4000u);
  EXPECT_TRUE(report->text->starts_with("word0 word1 word2"));
}

TEST(OoxmlInspect, RefusesActiveContentInsideParts) {
  // Field names are matched without regard to case or quotes. INCLUDEPICTURE with a cid: target is
  // accepted, but the same target after a \d switch is refused.
  const struct {
    std::string body;
    const char* expected;
  } cases[] = {
      {field({"DDE", "AUTO ", "cmd /c calc"}),
       "the document has a DDEAUTO field, which can run a program or fetch from outside when it updates"},
      {field({"\"dde\" x"}), "the document has a DDE field, which can run a program or fetch from outside when it updates"},
      {field({" INCLUDEPICTURE \"http://x/a.png\""}),
       "the document has an INCLUDEPICTURE field, which fetches from outside when it updates"},
      {field({" INCLUDEPICTURE \\d \"cid:a\""}),
       "the document has an INCLUDEPICTURE field, which fetches from outside when it updates"},
      {field({" INCLUDEPICTURE \"cid:image001.png\""}), "accepted"},
      {R"(<w:p><w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:fldChar w:fldCharType="begin"/></w:r></w:p>)",
       "the document has a field whose name is built by another field, a way to hide DDE"},
      {R"(<w:p><w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText>IF </w:instrText></w:r><w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText>PAGE</w:instrText></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r></w:p>)",
       "accepted"},
      {R"(<w:p><w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText>LINK Excel.Sheet</w:instrText></w:r></w:p>)",
       "the document has a LINK field, which can run a program or fetch from outside when it updates"},
      {R"(<w:p><w:fldSimple w:instr=" DDEAUTO x"/></w:p>)",
       "the document has a DDEAUTO field, which can run a program or fetch from outside when it updates"},
      {R"(<w:altChunk r:id="rId9"/>)", "the document contains an imported HTML, RTF or email chunk"},
      {R"(<w:p><w:connectString>DSN=x</w:connectString></w:p>)", "the document contains a database connection"},
      {R"(<w:p><w:r><w:t>hi</w:t></w:r></w:p><!DOCTYPE x>)",
       "the document has an XML part with a DTD, which can pull in outside files"},
  };
  // A field that begins inside another before any instruction is refused, while IF with a nested
  // PAGE field is accepted. An unterminated LINK field and a fldSimple instruction are still
  // checked, and a DOCTYPE anywhere in a part is refused.
  for (const auto& c : cases) EXPECT_EQ(verdict(Kind::docx, fixtures::docx(c.body)), c.expected) << c.body;
}

TEST(OoxmlInspect, JudgesFormulasByTheFunctionsTheyCall) {
  const struct {
    const char* formula;
    const char* expected;
  } cases[] = {
      {"HYPERLINK(\"https://example.com\")", "ok"},
      {"SUM(A1:A3)", "ok"},
      {"\"a|b\"&A1", "ok"},
      {"'Sheet|1'!A1", "ok"},
      {"IMAGE(\"x\")", "the workbook has a formula that calls out of the workbook (IMAGE)"},
      {"_xlfn.WEBSERVICE(\"http://x\")", "the workbook has a formula that calls out of the workbook (WEBSERVICE)"},
      {"CALL (\"kernel32\")", "the workbook has a formula that calls out of the workbook (CALL)"},
      {"cmd|'/c calc'!A0", "the workbook has a formula that uses DDE to run a program"},
      {"_xll.Foo(1)", "the workbook has a formula that calls an add-in"},
  };
  for (const auto& c : cases) {
    // A pipe inside a quoted string or a quoted sheet name is not DDE, while cmd|'...'!A0 is. The
    // _xlfn. prefix is dropped from the reported name, and a space before the parenthesis still
    // counts as a call.
    auto checked = ooxml::check_formula(c.formula);
    EXPECT_EQ(checked ? std::string("ok") : checked.error().message, c.expected) << c.formula;
  }
  const std::string sheet = R"(<row r="1"><c r="A1"><f>_xlfn.WEBSERVICE("http://x")</f><v>1</v></c></row>)";
  // The same formula check runs on a formula stored inside a sheet of a whole workbook.
  EXPECT_EQ(verdict(Kind::xlsx, fixtures::xlsx({sheet})),
            "the workbook has a formula that calls out of the workbook (WEBSERVICE)");
}

TEST(OoxmlInspect, RefusesPartsAndRelationshipsThatBringInOutsideContent) {
  const std::string rels_type = "application/vnd.openxmlformats-package.relationships+xml";
  // Wraps one Relationship element in a root element carrying the package relationships namespace.
  const auto rels = [](const std::string& relationship) {
    return R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" + relationship +
           "</Relationships>";
  };
  // Macro-like names are refused whatever their declared type, while other files under [trash] are
  // accepted. A part whose extension has no default needs an override, and octet-stream is not an
  // accepted type.
  const struct {
    std::map<std::string, std::string> parts;
    std::map<std::string, std::string> overrides;
    const char* expected;
  } cases[] = {
      {{{"word/vbaProject.bin", "x"}}, {}, "the document contains macros"},
      {{{"[trash]/vbaData.xml", "x"}}, {}, "the document contains macros"},
      {{{"word/activeX/activeX1.xml", "<a/>"}}, {}, "the document contains an ActiveX control"},
      {{{"word/embeddings/oleObject1.bin", "x"}}, {}, "the document contains an embedded OLE object"},
      {{{"word/thing.bin", "x"}}, {{"word/thing.bin", "application/vnd.ms-office.vbaProject"}}, "the document contains macros"},
      {{{"word/thing.bin", "x"}},
       {{"word/thing.bin", "application/octet-stream"}},
       "the document contains a part of a kind Tidemark does not accept (application/octet-stream)"},
      {{{"word/thing.bin", "x"}}, {}, "the document has a part with no declared type"},
      {{{"[trash]/0001.dat", "x"}}, {}, "accepted"},
      {{{"word/media/image1.png", "png"}}, {{"word/media/image1.png", "image/png"}}, "accepted"},
      {{{"word/_rels/document.xml.rels",
         rels(R"(<Relationship Id="rId9" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/aFChunk" Target="chunk.html"/>)")}},
       {},
       "the document contains an imported HTML, RTF or email chunk"},
      {{{"word/_rels/document.xml.rels",
         rels(R"(<Relationship Id="rId1" Type="http://x/hyperlink" Target="  HTTPS://example.com" TargetMode="External"/>)")}},
       {},
       "accepted"},
      {{{"word/_rels/document.xml.rels",
         rels(R"(<Relationship Id="rId1" Type="http://x/hyperlink" Target="file:///etc/passwd" TargetMode="External"/>)")}},
       {},
       "the document has a link to a file, a network share or a script rather than a web page, email address or phone number"},
      {{{"word/_rels/document.xml.rels",
         rels(R"(<Relationship Id="rId1" Type="http://x/attachedTemplate" Target="http://evil/t.dotm" TargetMode="External"/>)")}},
       {},
       "the document loads something from outside itself when opened (an external attachedtemplate relationship)"},
      {{{"word/document.xml.rels", rels("")}}, {}, "the document has a misplaced relationships part"},
  };
  // External hyperlinks are judged by scheme after leading spaces and case are set aside, so HTTPS
  // passes and file: does not. Other external relationships are refused by the lower-cased last
  // segment of their type, and a .rels part outside a _rels folder is refused. Each case starts
  // from a fresh package, and a failure is labelled with its first part name.
  for (const auto& c : cases) {
    fixtures::Package package = fixtures::docx_package(fixtures::paragraph("x"));
    for (const auto& [name, content] : c.parts) package.parts[name] = content;
    for (const auto& [name, type] : c.overrides) package.overrides[name] = type;
    EXPECT_EQ(verdict(Kind::docx, fixtures::build(package)), c.expected) << c.parts.begin()->first;
  }
}

TEST(OoxmlInspect, NamesWhatAPackageReallyIs) {
  fixtures::Package docm = fixtures::docx_package(fixtures::paragraph("x"));
  // Changing only the main part's content type to the macro-enabled one makes the package be named
  // a .docm.
  docm.main_type = "application/vnd.ms-word.document.macroEnabled.main+xml";
  EXPECT_EQ(verdict(Kind::docx, fixtures::build(docm)),
            "the file is named as a Word document but its contents are a macro-enabled Word document (.docm)");
  EXPECT_EQ(verdict(Kind::docx, fixtures::xlsx({""})),
            "the file is named as a Word document but its contents are an Excel workbook");
  EXPECT_EQ(verdict(Kind::pptx, fixtures::zip({{"a.txt", "hello"}})),
            "the file is named as a PowerPoint presentation but its contents are a ZIP archive");
  // The third field false stores the entry uncompressed, and a name that begins with ../ is
  // refused.
  EXPECT_EQ(verdict(Kind::docx, fixtures::zip({{"../evil", "x", false}})),
            "the ZIP archive has an entry name that could reach outside its folder");
  fixtures::Package twice = fixtures::docx_package(fixtures::paragraph("x"));
  // An upper-case XML default beside the existing xml default counts as declaring the same type
  // twice, so extensions are compared without case.
  twice.defaults["XML"] = "application/xml";
  EXPECT_EQ(verdict(Kind::docx, fixtures::build(twice)), "the document declares a part's type twice");
}

TEST(OoxmlInspect, ChecksEmbeddedDocumentsOneLevelDeep) {
  const std::string embedded_type = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  // Stores the inner bytes as word/embeddings/doc1.docx with a Word document content type. The
  // inner file is then checked as that kind, and its refusals come back prefixed with "in an
  // embedded document: ".
  const auto with_embedded = [&](const std::string& inner) {
    fixtures::Package outer = fixtures::docx_package(fixtures::paragraph("outer"));
    outer.parts["word/embeddings/doc1.docx"] = inner;
    outer.overrides["word/embeddings/doc1.docx"] = embedded_type;
    return outer;
  };
  EXPECT_EQ(verdict(Kind::docx, fixtures::build(with_embedded(fixtures::docx(fixtures::paragraph("inner"))))), "accepted");
  EXPECT_EQ(verdict(Kind::docx, fixtures::build(with_embedded(fixtures::docx(field({"DDE x"}))))),
            "in an embedded document: the document has a DDE field, which can run a program or fetch from outside when it "
            "updates");
  EXPECT_EQ(verdict(Kind::docx, fixtures::build(with_embedded("%PDF-1.4"))), "in an embedded document: it is not a Word document");
  EXPECT_EQ(verdict(Kind::docx, fixtures::build(with_embedded(fixtures::xlsx({""})))),
            "in an embedded document: it is an Excel workbook");
  const std::string nested = fixtures::build(with_embedded(fixtures::docx(fixtures::paragraph("deepest"))));
  // nested already carries an embedded document, so embedding it makes two levels, and the check
  // refuses it.
  EXPECT_EQ(verdict(Kind::docx, fixtures::build(with_embedded(nested))),
            "in an embedded document: the document embeds documents inside embedded documents");
}

TEST(OoxmlInspect, WorkbooksGiveTheirSheetCountAndFirstSheetText) {
  // Row 1 looks up shared strings 0 and 1 (A and B), and row 2 adds nothing. In row 3, C is
  // inline, index 99 is past the two strings and gives an empty cell, and " 42 " is trimmed. Cells
  // join with " | " and rows with " / ", which gives "A | B / C | | 42". The phonetic rPh text is
  // left out.
  const std::string first = R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row><row r="2"/><row r="3"><c r="A3" t="inlineStr"><is><t>C</t></is></c><c r="B3" t="s"><v>99</v></c><c r="C3"><v> 42 </v></c></row>)";
  const std::string strings = R"(<si><t>A</t></si><si><r><t>B</t></r><rPh><t>phonetic</t></rPh></si>)";
  auto report = inspect(Kind::xlsx, fixtures::xlsx({first, R"(<row><c><v>second sheet</v></c></row>)", ""}, strings));
  ASSERT_TRUE(report) << report.error().message;
  // All three sheets are counted, but only the first sheet's text appears.
  EXPECT_EQ(report->sheets, 3u);
  EXPECT_EQ(report->text, "A | B / C | | 42");

  std::string many;
  for (int i = 0; i < 1000; ++i) many += "<row><c><v>" + std::to_string(i) + "</v></c></row>";
  auto large = inspect(Kind::xlsx, fixtures::xlsx({many}));
  ASSERT_TRUE(large);
  // The rows hold 0 to 999, and the text must stop after the row holding 399, the 400th row.
  EXPECT_TRUE(large->text->ends_with("/ 399")) << large->text->substr(large->text->size() - 20);
}

TEST(OoxmlInspect, PresentationsGiveTheirSlideCountAndText) {
  // Text runs from every slide are joined with a space, whatever elements wrap them.
  auto report = inspect(Kind::pptx, fixtures::pptx({"<a:p><a:r><a:t>Title</a:t></a:r></a:p>", "<a:t>Second</a:t>"}));
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->slides, 2u);
  EXPECT_EQ(report->text, "Title Second");
  const std::string program = R"(<p:sp><a:hlinkClick r:id="" action="PPAction://Program"/></p:sp>)";
  // An action with the Program verb is refused, while a jump to the next slide is accepted.
  EXPECT_EQ(verdict(Kind::pptx, fixtures::pptx({program})), "the presentation has an action that runs a program or macro");
  EXPECT_EQ(verdict(Kind::pptx, fixtures::pptx({R"(<a:hlinkClick action="ppaction://hlinkshowjump?jump=nextslide"/>)"})),
            "accepted");
}

TEST(OoxmlHelpers, ResolvesTargetsFromTheSourcePart) {
  // A .. from word/ climbs to the package root, a leading slash starts from the root, a bare #
  // fragment leaves just the source folder, and . segments are dropped.
  EXPECT_EQ(ooxml::resolve("word/document.xml", "../media/image1.png"), "media/image1.png");
  EXPECT_EQ(ooxml::resolve("word/document.xml", "#name"), "word");
  EXPECT_EQ(ooxml::resolve("word/document.xml", "/xl/a.xml"), "xl/a.xml");
  EXPECT_EQ(ooxml::resolve("", "word/./document.xml"), "word/document.xml");
}

}  // namespace
