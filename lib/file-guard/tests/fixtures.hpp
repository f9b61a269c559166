// Small crafted files for the file guard's tests: ZIP archives, Office packages, PDFs and
// pictures, built in memory.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fixtures {

// Raw DEFLATE of `data`.
std::string deflate(const std::string& data);

struct ZipEntry {
  std::string name;
  std::string content;
  bool deflated = true;
  bool descriptor = false;        // flag bit 3 with a data descriptor after the data
  bool descriptor_signature = true;
  bool descriptor_zip64 = false;  // 20-byte descriptor
  std::uint16_t method_override = 0xFFFF;
  std::optional<std::uint32_t> declared_size;
  std::optional<std::uint32_t> declared_crc;
  std::optional<std::string> stored_override;  // bytes written as the entry's data
};

struct ZipOptions {
  std::string prefix;        // bytes before the first entry
  std::string gap;           // bytes between the first and the second entry
  std::string before_directory;
  std::string comment;
  std::string trailer;       // bytes after the end record
  bool zip64 = false;
};

std::string zip(const std::vector<ZipEntry>& entries, const ZipOptions& options = {});

// An Office package: the given parts plus "[Content_Types].xml" and "_rels/.rels", unless
// the parts already hold them. `overrides` maps part names to content types.
struct Package {
  std::map<std::string, std::string> parts;
  std::map<std::string, std::string> overrides;
  std::map<std::string, std::string> defaults = {{"rels", "application/vnd.openxmlformats-package.relationships+xml"},
                                                 {"xml", "application/xml"}};
  std::string main_part;
  std::string main_type;
};
std::string build(const Package& package);

std::string docx(const std::string& body_xml, std::map<std::string, std::string> extra_parts = {},
                 std::map<std::string, std::string> extra_overrides = {});
Package docx_package(const std::string& body_xml);
std::string xlsx(const std::vector<std::string>& sheets_xml, const std::string& shared_strings_xml = "");
std::string pptx(const std::vector<std::string>& slides_xml);

// A paragraph of plain text in WordprocessingML.
std::string paragraph(const std::string& text);

// A PDF built from object bodies (object n is bodies[n - 1]) with a correct cross-reference
// table; `trailer_extra` is added to the trailer dictionary (which already names /Root 1 0 R).
std::string pdf(const std::vector<std::string>& bodies, const std::string& trailer_extra = "");
// A PDF whose pages each show one line of text in Helvetica.
std::string text_pdf(const std::vector<std::string>& page_texts, const std::string& catalog_extra = "",
                     const std::string& page_extra = "");
// A stream object body with the given dictionary entries and data.
std::string stream(const std::string& dict_entries, const std::string& data);

std::string png(int width, int height, int channels = 3);
std::string jpeg(int width, int height);

}  // namespace fixtures
