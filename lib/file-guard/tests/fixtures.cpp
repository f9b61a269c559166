/*
 * Builds test inputs in memory: raw DEFLATE data, ZIP archives, Office Open XML packages, PDFs,
 * and PNG and JPEG images. zip writes local headers, a central directory and end records. Its
 * ZipEntry and ZipOptions settings can plant bytes before, between or after entries, declare false
 * sizes or CRCs, add data descriptors, or switch to zip64 end records, so tests can provoke the
 * archive reader's refusals. build turns a Package into ZIP entries, and docx, xlsx and pptx fill
 * a Package for their format. pdf lays out numbered objects with a matching cross-reference table,
 * and text_pdf uses it for simple text pages.
 */
#include "fixtures.hpp"

#include <cstdlib>
#include <stdexcept>

#include <stb/stb_image_write.h>

// Defined by stb_image_write alongside its PNG writer; the tests use it to make DEFLATE data.
extern "C" unsigned char* stbi_zlib_compress(unsigned char* data, int data_len, int* out_len, int quality);

#include "inflate.hpp"

namespace fixtures {
namespace {

// Little-endian writers; put16 keeps only the low 16 bits of v, so callers pass 16-bit values
// widened to uint32.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

// Callback for stb's to_func writers: context is the std::string being filled, and each chunk is
// appended in the order it arrives.
void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

// Turns the zlib stream from stbi_zlib_compress at quality 8 into raw DEFLATE, the form read hands
// to inflate_raw. A 20-byte zlib result gives 14 raw bytes. The buffer stb allocated is released
// with free.
std::string deflate(const std::string& data) {
  int length = 0;
  unsigned char* compressed =
      stbi_zlib_compress(reinterpret_cast<unsigned char*>(const_cast<char*>(data.data())), static_cast<int>(data.size()), &length, 8);
  // Drop the two-byte zlib header and the four-byte Adler-32 trailer.
  std::string raw(reinterpret_cast<char*>(compressed) + 2, static_cast<std::size_t>(length - 6));
  std::free(compressed);
  return raw;
}

std::string zip(const std::vector<ZipEntry>& entries, const ZipOptions& options) {
  // The prefix goes before the first local header, so a non-empty prefix moves that header away
  // from offset 0.
  std::string out = options.prefix;
  std::string directory;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntry& e = entries[i];
    // The gap lands after the first entry's data and descriptor, and before the second local
    // header.
    if (i == 1) out += options.gap;
    // A method_override of 0xFFFF means none. Any other value replaces the declared method without
    // changing how the bytes are stored.
    const std::uint16_t method = e.method_override != 0xFFFF ? e.method_override : (e.deflated ? 8 : 0);
    const std::string stored = e.stored_override ? *e.stored_override : (e.deflated ? deflate(e.content) : e.content);
    // CRC and size default to those of the uncompressed content, while the compressed size is
    // always the stored bytes' length. A stored_override can therefore make the declared values
    // disagree with the data.
    const std::uint32_t crc = e.declared_crc ? *e.declared_crc : bramble::file_guard::crc32(e.content);
    const std::uint32_t size = e.declared_size ? *e.declared_size : static_cast<std::uint32_t>(e.content.size());
    const std::uint16_t flags = e.descriptor ? 0x0008 : 0;
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    // Version needed 20, the flags, the method, then zero time and date. With a descriptor, the
    // CRC and both sizes are written as zero and supplied after the data instead.
    put16(out, 20);
    put16(out, flags);
    put16(out, method);
    put32(out, 0);
    put32(out, e.descriptor ? 0 : crc);
    put32(out, e.descriptor ? 0 : static_cast<std::uint32_t>(stored.size()));
    put32(out, e.descriptor ? 0 : size);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += stored;
    // The descriptor repeats the CRC and sizes with an optional signature, using either 32-bit or
    // 64-bit sizes.
    if (e.descriptor) {
      if (e.descriptor_signature) put32(out, 0x08074b50);
      put32(out, crc);
      if (e.descriptor_zip64) {
        put64(out, stored.size());
        put64(out, size);
      } else {
        put32(out, static_cast<std::uint32_t>(stored.size()));
        put32(out, size);
      }
    }
    // Directory record: both versions 20, the same flags and method as the local header, zero time
    // and date, and the real CRC and sizes. Then come zero extra and comment lengths, disk 0, zero
    // attributes and this entry's header offset.
    put32(directory, 0x02014b50);
    put16(directory, 20);
    put16(directory, 20);
    put16(directory, flags);
    put16(directory, method);
    put32(directory, 0);
    put32(directory, crc);
    put32(directory, static_cast<std::uint32_t>(stored.size()));
    put32(directory, size);
    put16(directory, static_cast<std::uint32_t>(e.name.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put32(directory, 0);
    put32(directory, offset);
    directory += e.name;
  }
  // before_directory puts bytes between the last entry and the directory.
  out += options.before_directory;
  const std::uint64_t directory_offset = out.size();
  out += directory;
  // The zip64 size of 44 counts the bytes after the record's first 12, so the record ends exactly
  // where the locator begins. The locator then names disk 0, the record's offset and one disk in
  // total.
  if (options.zip64) {
    const std::uint64_t record = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, directory.size());
    put64(out, directory_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record);
    put32(out, 1);
  }
  // End record with zero disk numbers. Counts, directory size and directory offset are all ones
  // when zip64 is on, so a reader takes them from the zip64 record.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, options.zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  put16(out, options.zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  put32(out, options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory.size()));
  put32(out, options.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory_offset));
  put16(out, static_cast<std::uint32_t>(options.comment.size()));
  // The comment's length is written before it, while the trailer bytes follow the comment and are
  // not counted in that length.
  out += options.comment;
  out += options.trailer;
  return out;
}

// Generated parts are skipped when the package already has a part of that name, so a test can
// supply its own. The content-types part lists every default, the main part and every override,
// and the root relationship points at the main part.
std::string build(const Package& package) {
  std::vector<ZipEntry> entries;
  if (!package.parts.contains("[Content_Types].xml")) {
    std::string types = R"(<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)";
    for (const auto& [extension, type] : package.defaults) {
      types += "<Default Extension=\"" + extension + "\" ContentType=\"" + type + "\"/>";
    }
    types += "<Override PartName=\"/" + package.main_part + "\" ContentType=\"" + package.main_type + "\"/>";
    for (const auto& [name, type] : package.overrides) {
      types += "<Override PartName=\"/" + name + "\" ContentType=\"" + type + "\"/>";
    }
    types += "</Types>";
    entries.push_back({"[Content_Types].xml", types});
  }
  if (!package.parts.contains("_rels/.rels")) {
    entries.push_back({"_rels/.rels",
                       R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target=")" +
                           package.main_part + R"("/></Relationships>)"});
  }
  // Entry order: content types, root relationships, then the package's parts in their container's
  // iteration order.
  for (const auto& [name, content] : package.parts) entries.push_back({name, content});
  return zip(entries);
}

std::string paragraph(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }

Package docx_package(const std::string& body_xml) {
  Package package;
  package.main_part = "word/document.xml";
  package.main_type = "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";
  package.parts["word/document.xml"] =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><w:body>)" +
      body_xml + "</w:body></w:document>";
  return package;
}

// extra_parts replace same-named parts, including word/document.xml, and extra_overrides add or
// replace content types.
std::string docx(const std::string& body_xml, std::map<std::string, std::string> extra_parts,
                 std::map<std::string, std::string> extra_overrides) {
  Package package = docx_package(body_xml);
  for (auto& [name, content] : extra_parts) package.parts[name] = content;
  for (auto& [name, type] : extra_overrides) package.overrides[name] = type;
  return build(package);
}

// Sheet n, counting from 1, is named "S" + n, has sheetId n and uses relationship rId n to
// worksheets/sheet n .xml. Shared strings are added only when shared_strings_xml is non-empty,
// under relationship id rIdS.
std::string xlsx(const std::vector<std::string>& sheets_xml, const std::string& shared_strings_xml) {
  Package package;
  package.main_part = "xl/workbook.xml";
  package.main_type = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";
  std::string workbook =
      R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)";
  std::string rels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (std::size_t i = 0; i < sheets_xml.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    workbook += "<sheet name=\"S" + n + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet" + n +
            ".xml\"/>";
    package.parts["xl/worksheets/sheet" + n + ".xml"] =
        R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" + sheets_xml[i] +
        "</sheetData></worksheet>";
    package.overrides["xl/worksheets/sheet" + n + ".xml"] =
        "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
  }
  if (!shared_strings_xml.empty()) {
    rels += R"(<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)";
    package.parts["xl/sharedStrings.xml"] =
        R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)" + shared_strings_xml + "</sst>";
    package.overrides["xl/sharedStrings.xml"] =
        "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml";
  }
  package.parts["xl/workbook.xml"] = workbook + "</sheets></workbook>";
  package.parts["xl/_rels/workbook.xml.rels"] = rels + "</Relationships>";
  return build(package);
}

// Slide i gets id 256 + i and relationship rId i+1, so the first slide is id 256, rId1,
// slides/slide1.xml.
std::string pptx(const std::vector<std::string>& slides_xml) {
  Package package;
  package.main_part = "ppt/presentation.xml";
  package.main_type = "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml";
  std::string presentation =
      R"(<p:presentation xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><p:sldIdLst>)";
  std::string rels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (std::size_t i = 0; i < slides_xml.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    presentation += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide\" Target=\"slides/slide" + n + ".xml\"/>";
    package.parts["ppt/slides/slide" + n + ".xml"] =
        R"(<p:sld xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><p:cSld><p:spTree>)" +
        slides_xml[i] + "</p:spTree></p:cSld></p:sld>";
    package.overrides["ppt/slides/slide" + n + ".xml"] =
        "application/vnd.openxmlformats-officedocument.presentationml.slide+xml";
  }
  package.parts["ppt/presentation.xml"] = presentation + "</p:sldIdLst></p:presentation>";
  package.parts["ppt/_rels/presentation.xml.rels"] = rels + "</Relationships>";
  return build(package);
}

// /Length counts only the bytes of data, not the newlines around them, so "abc" gives /Length 3.
std::string stream(const std::string& dict_entries, const std::string& data) {
  return "<< " + dict_entries + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// Objects are numbered from 1 in the order given, so bodies[0] must be the catalog that /Root 1 0
// R names. Each cross-reference line is a 10-digit offset, a space, generation 00000, a space, n
// and CR LF: 20 bytes, plus the NUL that line[21] has room for. startxref gives the byte offset of
// the xref keyword.
std::string pdf(const std::vector<std::string>& bodies, const std::string& trailer_extra) {
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  // Entry 0 is the free-list head, so the table has bodies.size() + 1 entries.
  out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f\r\n";
  for (std::size_t offset : offsets) {
    char line[21];
    std::snprintf(line, sizeof line, "%010zu 00000 n\r\n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " /Root 1 0 R " + trailer_extra + " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string text_pdf(const std::vector<std::string>& page_texts, const std::string& catalog_extra,
                     const std::string& page_extra) {
  // 1 catalog, 2 pages, 3 font, then a page and its content per text.
  std::vector<std::string> bodies(3);
  // The catalog, pages and font slots are filled after the loop, once kids is complete.
  std::string kids;
  for (std::size_t i = 0; i < page_texts.size(); ++i) {
    // Page i is object 4 + 2i and its content stream is 5 + 2i. Two pages give objects 4, 5, 6 and
    // 7, and kids "4 0 R 6 0 R ".
    const std::size_t page = 4 + 2 * i;
    kids += std::to_string(page) + " 0 R ";
    bodies.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents " +
                     std::to_string(page + 1) + " 0 R " + page_extra + " >>");
    // An empty text gives an empty content stream; any other text is written between the
    // parentheses exactly as given.
    const std::string content = page_texts[i].empty() ? std::string() : "BT /F1 12 Tf 72 720 Td (" + page_texts[i] + ") Tj ET";
    bodies.push_back(stream("", content));
  }
  bodies[0] = "<< /Type /Catalog /Pages 2 0 R " + catalog_extra + " >>";
  bodies[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(page_texts.size()) + " >>";
  bodies[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>";
  return pdf(bodies);
}

// Each pixel comes from a fixed formula of its index, so the same arguments always yield the same
// bytes; the row stride is width * channels.
std::string png(int width, int height, int channels) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * channels);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>((i * 7) ^ (i >> 9));
  std::string out;
  stbi_write_png_to_func(append_bytes, &out, width, height, channels, pixels.data(), width * channels);
  return out;
}

// Three-channel pixels from a fixed formula of their index, written at JPEG quality 90.
std::string jpeg(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>((i * 13) ^ (i >> 11));
  std::string out;
  stbi_write_jpg_to_func(append_bytes, &out, width, height, 3, pixels.data(), 90);
  return out;
}

}  // namespace fixtures
