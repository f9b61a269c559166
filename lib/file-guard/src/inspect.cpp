/*
 * Decides whether uploaded bytes really are the declared file kind and, if so, runs that kind's
 * content checks. sniff classifies bytes by their signatures into one of four verdicts: a kind it
 * can inspect, a ZIP container, a described kind that inspect always refuses, or plain content
 * with no signature. inspect first checks the size limit, then compares the verdict with the
 * declared kind. Only then does it dispatch to the PDF, image, Office or text checker, which fills
 * the Report.
 */
#include "bramble/file_guard/inspect.hpp"

#include "bramble/file_guard/helpers.hpp"
#include "bramble/file_guard/ooxml.hpp"
#include "bramble/file_guard/pdf.hpp"
#include "bramble/file_guard/text_check.hpp"

namespace bramble::file_guard {
namespace {

// The size test comes first, so input shorter than offset plus signature, empty input included,
// never matches.
bool at(std::string_view bytes, std::size_t offset, std::string_view signature) {
  return bytes.size() >= offset + signature.size() && bytes.substr(offset, signature.size()) == signature;
}

// Skips a leading three-byte marker and ASCII white space, keeps up to 1024 bytes and lowercases
// only ASCII letters, so markup tests ignore case: "  <HTML>" becomes "<html>".
std::string head_of(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  std::size_t start = 0;
  while (start < bytes.size() && std::string_view("\t\n\f\r ").find(bytes[start]) != std::string_view::npos) ++start;
  std::string head(bytes.substr(start, 1024));
  for (char& c : head) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return head;
}

Sniffed other(std::string description) { return Sniffed{Sniffed::Other{std::move(description)}}; }

}  // namespace

// Checks run in order and the first match wins. The ZIP local-header test comes before the other
// ZIP markers, and markup is examined only after every binary signature.
Sniffed sniff(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (at(bytes, 0, "%PDF-")) return Sniffed{Sniffed::Known{Kind::pdf}};
  if (at(bytes, 0, "\x89PNG\r\n\x1A\n")) return Sniffed{Sniffed::Known{Kind::png}};
  if (at(bytes, 0, "\xFF\xD8\xFF")) return Sniffed{Sniffed::Known{Kind::jpeg}};
  if (at(bytes, 0, "PK\x03\x04")) return Sniffed{Sniffed::Zip{}};
  // Requiring a NUL byte within the first 64 bytes keeps a text file that happens to begin with
  // "MZ" from being called a program.
  if (at(bytes, 0, "MZ") && bytes.substr(0, 64).find('\0') != std::string_view::npos) return other("a Windows program");
  // The literal is split so the hex escape ends before "ELF"; written as one literal, the escape
  // would absorb the E and F as hex digits.
  if (at(bytes, 0, "\x7F" "ELF")) return other("a Linux program");
  for (std::string_view magic : {"\xFE\xED\xFA\xCE"sv, "\xFE\xED\xFA\xCF"sv, "\xCE\xFA\xED\xFE"sv, "\xCF\xFA\xED\xFE"sv,
                                 "\xCA\xFE\xBA\xBE"sv}) {
    if (at(bytes, 0, magic)) return other("a Mac program");
  }
  if (at(bytes, 0, "#!")) return other("a script");
  // The sv suffix keeps the embedded NUL bytes; a plain string literal would end at the first one.
  if (at(bytes, 0, "\x4C\x00\x00\x00\x01\x14\x02\x00"sv)) return other("a Windows shortcut");
  if (at(bytes, 0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) return other("a legacy or password-protected Office file");
  if (at(bytes, 0, "PK\x05\x06") || at(bytes, 0, "PK\x07\x08")) return other("a ZIP archive");
  if (at(bytes, 0, "Rar!\x1A\x07")) return other("a RAR archive");
  if (at(bytes, 0, "7z\xBC\xAF\x27\x1C")) return other("a 7-Zip archive");
  if (at(bytes, 0, "\x1F\x8B")) return other("a gzip archive");
  // These two look beyond the start: one at a fixed offset inside the file, one at the start of
  // its final 512 bytes.
  if (bytes.size() >= 32'774 && at(bytes, 32'769, "CD001")) return other("a disk image");
  if (bytes.size() >= 512 && at(bytes, bytes.size() - 512, "koly")) return other("a disk image");
  if (at(bytes, 0, "GIF87a") || at(bytes, 0, "GIF89a")) return other("a GIF image");
  if (at(bytes, 0, "RIFF") && at(bytes, 8, "WEBP")) return other("a WebP image");
  if (at(bytes, 4, "ftyp")) return other("a HEIC image or a video");
  if (at(bytes, 0, "II\x2A\x00"sv) || at(bytes, 0, "MM\x00\x2A"sv)) return other("a TIFF image");
  if (at(bytes, 0, "{\\rtf")) return other("an RTF document");
  if (at(bytes, 0, "%!PS")) return other("a PostScript file");
  const std::string head = head_of(bytes);
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<iframe"}) {
    if (head.starts_with(tag)) return other("an HTML page");
  }
  if (head.starts_with("<svg") || (head.starts_with("<?xml") && head.find("<svg") != std::string::npos)) {
    return other("an SVG image");
  }
  return Sniffed{Sniffed::Plain{}};
}

Result<Report> inspect(Kind kind, std::string_view bytes) {
  if (bytes.size() > kMaxInspectBytes) return refuse("the file is larger than the 20 MB limit");
  const std::string expected = with_article(kind.label());
  const std::string named = "the file is named as " + expected + " but its contents are ";
  const Sniffed sniffed = sniff(bytes);
  // Only these three kinds have a signature of their own. The Office kinds share the ZIP one, and
  // csv and txt must sniff as plain.
  const bool wants_known = kind == Kind::pdf || kind == Kind::png || kind == Kind::jpeg;
  const bool wants_zip = kind == Kind::docx || kind == Kind::xlsx || kind == Kind::pptx;
  if (const auto* known = std::get_if<Sniffed::Known>(&sniffed.verdict)) {
    // A known signature is refused when the declared kind differs, and the message names the
    // detected kind, e.g. a PNG named as a PDF.
    if (!wants_known || known->kind != kind) return refuse(named + with_article(known->kind.label()));
  } else if (std::holds_alternative<Sniffed::Zip>(sniffed.verdict)) {
    // A ZIP passes for any Office kind; whether it is really that kind is left to ooxml::inspect.
    if (!wants_zip) return refuse(named + "a ZIP archive");
  } else if (const auto* described = std::get_if<Sniffed::Other>(&sniffed.verdict)) {
    return refuse(named + described->description);
  } else if (wants_known || wants_zip) {
    return refuse(named + "not one");
  }

  Report report;
  report.kind = kind;
  report.bytes = bytes.size();
  Result<void> checked;
  switch (kind) {
    case Kind::pdf: checked = pdf::inspect(bytes, report); break;
    case Kind::png: checked = images::inspect_png(bytes, report); break;
    case Kind::jpeg: checked = images::inspect_jpeg(bytes, report); break;
    case Kind::docx:
    case Kind::xlsx:
    case Kind::pptx: checked = ooxml::inspect(kind, bytes, report); break;
    case Kind::csv:
    case Kind::txt: checked = text::inspect(kind, bytes, report); break;
  }
  // A checker failure is passed on unchanged; otherwise the filled report is returned.
  if (!checked) return std::unexpected(checked.error());
  return report;
}

}  // namespace bramble::file_guard
