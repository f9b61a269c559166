/*
 * Holds the name and label table behind Kind, together with text helpers: a filter that keeps
 * visible characters and caps extracted text, and a file-name cleaner that yields a short,
 * portable stem. Kind's value indexes kKinds directly, so the table must list its entries in the
 * enum's order: pdf, png, jpeg, docx, xlsx, pptx, csv, txt.
 */
#include "bramble/file_guard/helpers.hpp"

#include <array>

#include "bramble/file_guard/kind.hpp"
#include "unicode.hpp"

namespace bramble::file_guard {

namespace {
struct KindInfo {
  std::string_view name;
  std::string_view label;
};
constexpr std::array<KindInfo, 8> kKinds = {{
    {"pdf", "PDF"},
    {"png", "PNG image"},
    {"jpeg", "JPEG image"},
    {"docx", "Word document"},
    {"xlsx", "Excel workbook"},
    {"pptx", "PowerPoint presentation"},
    {"csv", "CSV file"},
    {"txt", "text file"},
}};
}  // namespace

std::string_view Kind::name() const { return kKinds[value_].name; }
std::string_view Kind::label() const { return kKinds[value_].label; }

// Only the text after the last dot counts, so "report.final.PDF" gives pdf; a name with no dot, or
// one ending in a dot, gives none. "jpg" is the one accepted extension that is not also a wire
// name.
std::optional<Kind> Kind::from_name(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == file_name.size()) return std::nullopt;
  const std::string extension = unicode::ascii_lower(file_name.substr(dot + 1));
  if (extension == "jpg") return Kind(jpeg);
  return from_wire(extension);
}

std::optional<Kind> Kind::from_wire(std::string_view name) {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i].name == name) return Kind(static_cast<Value>(i));
  }
  return std::nullopt;
}

// Code points from the Unicode format ranges: the soft hyphen, zero-width spaces and joiners, the
// directional marks, embeddings, overrides and isolates, and the byte-order mark.
bool is_invisible(char32_t c) {
  return c == 0x00AD || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

namespace {
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
}  // namespace

// Counts characters, not bytes, against max. A run of white space becomes one space only when a
// visible character follows it, so leading and trailing space is dropped, and that space counts
// toward max. An invisible character cancels a pending space, and control characters are skipped
// without touching it.
std::string clean_text(std::string_view text, std::size_t max) {
  std::string out;
  out.reserve(std::min(text.size(), max * 4));
  std::size_t count = 0;
  bool pending = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = unicode::next(text, pos);
    if (unicode::is_white_space(c)) {
      if (count > 0) pending = true;
      continue;
    }
    if (is_invisible(c)) {
      pending = false;
      continue;
    }
    if (is_control(c)) continue;
    if (pending) {
      ++count;
      // With max 3, "ab cd" yields "ab": the space would be the third character, so the loop stops
      // before writing it.
      if (count >= max) break;
      out.push_back(' ');
    }
    if (count >= max) break;
    // When a single byte at or above 0x80 decoded to the replacement character, the encoded U+FFFD
    // is written in its place, so the stray byte is not copied; every other character is copied as
    // its own source bytes.
    if (c == unicode::kReplacement && pos - start == 1 && static_cast<unsigned char>(text[start]) >= 0x80) {
      unicode::append_utf8(out, c);
    } else {
      out.append(text.substr(start, pos - start));
    }
    ++count;
    pending = false;
  }
  return out;
}

std::string with_article(std::string_view text) {
  const bool vowel = !text.empty() && std::string_view("AEIOU").find(text.front()) != std::string_view::npos;
  return std::string(vowel ? "an " : "a ") + std::string(text);
}

// Turns a path or file name into a stem usable as a download name. Directory parts and the last
// extension are dropped, but a leading dot as in ".env" stays part of the stem. Letters, digits
// and a few ASCII punctuation marks are kept, and any other run of characters becomes one
// underscore.
std::string safe_stem(std::string_view file_name) {
  const auto separator = file_name.find_last_of("/\\");
  std::string_view component = separator == std::string_view::npos ? file_name : file_name.substr(separator + 1);
  const auto dot = component.rfind('.');
  std::string_view stem = (dot == std::string_view::npos || dot == 0) ? component : component.substr(0, dot);

  std::string mapped;
  std::size_t pos = 0;
  char last = 0;
  while (pos < stem.size()) {
    const std::size_t start = pos;
    const char32_t c = unicode::next(stem, pos);
    if (is_invisible(c)) continue;
    const bool kept = unicode::is_alphanumeric(c) || (c < 0x80 && std::string_view(" -_.,()&+'#").find(static_cast<char>(c)) !=
                                                                      std::string_view::npos);
    if (kept) {
      // Repeated spaces or underscores collapse to one. last tracks only ASCII, so a kept
      // non-ASCII letter resets it.
      if ((c == ' ' || c == '_') && last == static_cast<char>(c)) continue;
      mapped.append(stem.substr(start, pos - start));
      last = c < 0x80 ? static_cast<char>(c) : 0;
    } else {
      // A refused character right after an underscore, whether kept or produced, adds nothing, so
      // "a__b" and "a?*b" both become "a_b".
      if (last == '_') continue;
      mapped.push_back('_');
      last = '_';
    }
  }

  const auto trim = [](std::string& s, std::string_view chars, bool front) {
    if (front) {
      const auto first = s.find_first_not_of(chars);
      s.erase(0, first == std::string::npos ? s.size() : first);
    }
    const auto end = s.find_last_not_of(chars);
    s.erase(end == std::string::npos ? 0 : end + 1);
  };
  // Leading and trailing spaces, dots and underscores go first. After the cut to 80 characters,
  // trailing dots and spaces are trimmed again because the cut can expose them.
  trim(mapped, " ._", true);
  // Keep at most 80 characters.
  std::size_t cut = 0, characters = 0;
  while (cut < mapped.size() && characters < 80) {
    unicode::next(mapped, cut);
    ++characters;
  }
  mapped.resize(cut);
  trim(mapped, ". ", false);
  if (mapped.empty()) mapped = "attachment";

  // The part before the first dot is compared case-blind with the reserved Windows device names,
  // so "nul.tar" becomes "file-nul.tar" and "com1" becomes "file-com1".
  const std::string head = unicode::ascii_upper(std::string_view(mapped).substr(0, mapped.find('.')));
  const bool reserved = head == "CON" || head == "PRN" || head == "AUX" || head == "NUL" ||
                        (head.size() == 4 && (head.starts_with("COM") || head.starts_with("LPT")) && head[3] >= '0' &&
                         head[3] <= '9');
  if (reserved) mapped.insert(0, "file-");
  return mapped;
}

}  // namespace bramble::file_guard
