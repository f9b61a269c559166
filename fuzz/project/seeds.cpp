// Writes the seed corpus of each fuzz target: seeds <folder> makes <folder>/<target>/<n>.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bramble/file_guard/images.hpp"
#include "fixtures.hpp"

// Exits with 2 unless exactly one argument, the output folder, is given.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path root = argv[1];
  // The second paragraph is a PAGE field made of begin, instrText and end runs, so the field
  // checks in the ooxml and zip targets start from a real field.
  const std::string docx = fixtures::docx(fixtures::paragraph("Hello") +
                                          R"(<w:p><w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText>PAGE</w:instrText></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r></w:p>)");
  // One row with a shared-string cell that points at index 0 of the one-entry shared string table,
  // and a formula cell with a cached value.
  const std::string xlsx = fixtures::xlsx({R"(<row><c t="s"><v>0</v></c><c><f>SUM(A1)</f><v>1</v></c></row>)"}, "<si><t>a</t></si>");
  const std::string pptx = fixtures::pptx({"<a:t>Slide</a:t>"});
  // Each key is a target folder and each vector index becomes a file name (0, 1, 2 …). The ooxml
  // seeds carry a leading byte 0, 1 or 2, which fuzz_ooxml reads modulo 3 to choose docx, xlsx or
  // pptx. The last reply seed is produced by write_prepared_reply itself, so parse_prepared_reply
  // starts from its own format.
  const std::map<std::string, std::vector<std::string>> seeds = {
      {"zip", {fixtures::zip({{"a.txt", "hello hello"}, {"b", "x", false}}), docx}},
      {"xml", {R"(<?xml version="1.0"?><a x="1" r:id="r"><b>t&amp;&#65;<![CDATA[c]]></b><w:fldChar w:fldCharType="begin"/><w:instrText>DDE</w:instrText></a>)",
               R"(<Relationships><Relationship Id="r" Type="http://x/hyperlink" Target="http://a" TargetMode="External"/></Relationships>)"}},
      {"ooxml", {std::string(1, '\0') + docx, std::string(1, '\1') + xlsx, std::string(1, '\2') + pptx}},
      {"pdf", {fixtures::text_pdf({"Hello", "World"}), fixtures::text_pdf({"x"}, "/OpenAction [3 0 R /Fit]")}},
      {"text", {"a,b\n1,\"=x\"\n", "plain text\n", "\xEF\xBB\xBFname;value\tz\r\n"}},
      {"image", {fixtures::png(8, 8, 4), fixtures::jpeg(8, 8)}},
      {"reply", {R"({"accepted":{"kind":"pdf","bytes":10,"pages":1,"text":"x"}})", R"({"refused":"no"})",
                 bramble::file_guard::images::write_prepared_reply(bramble::file_guard::images::prepare_image(fixtures::png(4, 4)))}},
  };
  for (const auto& [target, files] : seeds) {
    std::filesystem::create_directories(root / target);
    for (std::size_t i = 0; i < files.size(); ++i) {
      // Binary mode writes NUL bytes and CRLF unchanged. An existing file with the same number is
      // truncated and replaced.
      std::ofstream(root / target / std::to_string(i), std::ios::binary) << files[i];
    }
  }
  return 0;
}
