// Text extraction: content-stream text operators decoded through each font's /ToUnicode map,
// or its encoding (a base encoding with /Differences applied).
#include <algorithm>
#include <array>
#include <unordered_map>

#include "bramble/file_guard/pdf.hpp"
#include "pdf_syntax.hpp"
#include "unicode.hpp"

namespace bramble::file_guard::pdf {
namespace {

// kContentCap (32 MiB) limits each decoded stream and the combined page content. kMaxPageText (1
// MiB) is checked once per operator, so the output can go a little past it.
constexpr std::size_t kContentCap = 32u << 20;
constexpr std::size_t kMaxPageText = 1u << 20;
// More range mappings than any font has glyphs: a larger map is hostile and is cut here.
constexpr std::size_t kMaxCmapEntries = 200'000;

// Windows-1252 for 0x80-0x9F (0 where undefined); Latin-1 elsewhere.
constexpr char16_t kWin1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                       0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Only 0x80 to 0x9F go through the table, for example 0x93 reads entry 0x13; codes with no entry
// give 0. Every other code is returned unchanged as a Latin-1 code point.
char32_t win_ansi(unsigned char code) {
  if (code >= 0x80 && code <= 0x9F) return kWin1252High[code - 0x80];
  return code;
}

// Glyph names of the Latin-1 and Windows-1252 repertoire, and the common typographic ones.
struct GlyphName {
  std::string_view name;
  char32_t code;
};
constexpr GlyphName kGlyphNames[] = {
    {"space", 0x20}, {"exclam", 0x21}, {"quotedbl", 0x22}, {"numbersign", 0x23}, {"dollar", 0x24}, {"percent", 0x25},
    {"ampersand", 0x26}, {"quotesingle", 0x27}, {"parenleft", 0x28}, {"parenright", 0x29}, {"asterisk", 0x2A},
    {"plus", 0x2B}, {"comma", 0x2C}, {"hyphen", 0x2D}, {"period", 0x2E}, {"slash", 0x2F}, {"zero", 0x30},
    {"one", 0x31}, {"two", 0x32}, {"three", 0x33}, {"four", 0x34}, {"five", 0x35}, {"six", 0x36}, {"seven", 0x37},
    {"eight", 0x38}, {"nine", 0x39}, {"colon", 0x3A}, {"semicolon", 0x3B}, {"less", 0x3C}, {"equal", 0x3D},
    {"greater", 0x3E}, {"question", 0x3F}, {"at", 0x40}, {"bracketleft", 0x5B}, {"backslash", 0x5C},
    {"bracketright", 0x5D}, {"asciicircum", 0x5E}, {"underscore", 0x5F}, {"grave", 0x60}, {"braceleft", 0x7B},
    {"bar", 0x7C}, {"braceright", 0x7D}, {"asciitilde", 0x7E}, {"quoteleft", 0x2018}, {"quoteright", 0x2019},
    {"quotedblleft", 0x201C}, {"quotedblright", 0x201D}, {"quotesinglbase", 0x201A}, {"quotedblbase", 0x201E},
    {"endash", 0x2013}, {"emdash", 0x2014}, {"bullet", 0x2022}, {"ellipsis", 0x2026}, {"dagger", 0x2020},
    {"daggerdbl", 0x2021}, {"perthousand", 0x2030}, {"trademark", 0x2122}, {"Euro", 0x20AC}, {"florin", 0x0192},
    {"circumflex", 0x02C6}, {"tilde", 0x02DC}, {"guilsinglleft", 0x2039}, {"guilsinglright", 0x203A},
    {"OE", 0x0152}, {"oe", 0x0153}, {"Scaron", 0x0160}, {"scaron", 0x0161}, {"Zcaron", 0x017D}, {"zcaron", 0x017E},
    {"Ydieresis", 0x0178}, {"fi", 0xFB01}, {"fl", 0xFB02}, {"ff", 0xFB00}, {"ffi", 0xFB03}, {"ffl", 0xFB04},
    {"dotlessi", 0x0131}, {"minus", 0x2212}, {"fraction", 0x2044}, {"nbspace", 0xA0}, {"exclamdown", 0xA1},
    {"cent", 0xA2}, {"sterling", 0xA3}, {"currency", 0xA4}, {"yen", 0xA5}, {"brokenbar", 0xA6}, {"section", 0xA7},
    {"dieresis", 0xA8}, {"copyright", 0xA9}, {"ordfeminine", 0xAA}, {"guillemotleft", 0xAB}, {"logicalnot", 0xAC},
    {"sfthyphen", 0xAD}, {"registered", 0xAE}, {"macron", 0xAF}, {"degree", 0xB0}, {"plusminus", 0xB1},
    {"twosuperior", 0xB2}, {"threesuperior", 0xB3}, {"acute", 0xB4}, {"mu", 0xB5}, {"paragraph", 0xB6},
    {"periodcentered", 0xB7}, {"cedilla", 0xB8}, {"onesuperior", 0xB9}, {"ordmasculine", 0xBA},
    {"guillemotright", 0xBB}, {"onequarter", 0xBC}, {"onehalf", 0xBD}, {"threequarters", 0xBE},
    {"questiondown", 0xBF}, {"Agrave", 0xC0}, {"Aacute", 0xC1}, {"Acircumflex", 0xC2}, {"Atilde", 0xC3},
    {"Adieresis", 0xC4}, {"Aring", 0xC5}, {"AE", 0xC6}, {"Ccedilla", 0xC7}, {"Egrave", 0xC8}, {"Eacute", 0xC9},
    {"Ecircumflex", 0xCA}, {"Edieresis", 0xCB}, {"Igrave", 0xCC}, {"Iacute", 0xCD}, {"Icircumflex", 0xCE},
    {"Idieresis", 0xCF}, {"Eth", 0xD0}, {"Ntilde", 0xD1}, {"Ograve", 0xD2}, {"Oacute", 0xD3}, {"Ocircumflex", 0xD4},
    {"Otilde", 0xD5}, {"Odieresis", 0xD6}, {"multiply", 0xD7}, {"Oslash", 0xD8}, {"Ugrave", 0xD9}, {"Uacute", 0xDA},
    {"Ucircumflex", 0xDB}, {"Udieresis", 0xDC}, {"Yacute", 0xDD}, {"Thorn", 0xDE}, {"germandbls", 0xDF},
    {"agrave", 0xE0}, {"aacute", 0xE1}, {"acircumflex", 0xE2}, {"atilde", 0xE3}, {"adieresis", 0xE4},
    {"aring", 0xE5}, {"ae", 0xE6}, {"ccedilla", 0xE7}, {"egrave", 0xE8}, {"eacute", 0xE9}, {"ecircumflex", 0xEA},
    {"edieresis", 0xEB}, {"igrave", 0xEC}, {"iacute", 0xED}, {"icircumflex", 0xEE}, {"idieresis", 0xEF},
    {"eth", 0xF0}, {"ntilde", 0xF1}, {"ograve", 0xF2}, {"oacute", 0xF3}, {"ocircumflex", 0xF4}, {"otilde", 0xF5},
    {"odieresis", 0xF6}, {"divide", 0xF7}, {"oslash", 0xF8}, {"ugrave", 0xF9}, {"uacute", 0xFA},
    {"ucircumflex", 0xFB}, {"udieresis", 0xFC}, {"yacute", 0xFD}, {"thorn", 0xFE}, {"ydieresis", 0xFF},
};

// The character a glyph name stands for, 0 when it is not known.
char32_t glyph_to_unicode(std::string_view name) {
  // A single-letter name stands for that letter, for example "A" gives 0x41. This is checked
  // before the table is searched.
  if (name.size() == 1 && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
    return static_cast<unsigned char>(name[0]);
  }
  for (const GlyphName& glyph : kGlyphNames) {
    if (glyph.name == name) return glyph.code;
  }
  // Returns 0 for any non-hex digit, any surrogate, or any value above 0x10FFFF, so that glyphs
  // with bad names are dropped.
  const auto hex = [](std::string_view digits) -> char32_t {
    char32_t value = 0;
    for (char c : digits) {
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      if (d < 0) return 0;
      value = value * 16 + static_cast<char32_t>(d);
    }
    return value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF) ? value : 0;
  };
  // "uni00E9" gives 0xE9. A name like "u1F600" (four to six digits) is matched by the 'u' form
  // instead. A name such as "union" fails because 'n' is not a hex digit.
  if (name.starts_with("uni") && name.size() == 7) return hex(name.substr(3));
  if (name.starts_with('u') && name.size() >= 5 && name.size() <= 7) return hex(name.substr(1));
  return 0;
}

// The encoding of a simple font: code → character (0 for none).
struct SimpleEncoding {
  std::array<char32_t, 256> codes{};
  // Set only after a /Differences array has been applied in full. font_encoding_kind reports this
  // flag.
  bool from_differences = false;
};

// Applies a /Differences array; false when it is not a well-formed list of codes and names.
bool apply_differences(const Document& doc, const Object& differences, SimpleEncoding& encoding) {
  if (!differences.is(Object::Type::array)) return false;
  // code starts at -1, so a name that comes before any integer fails. In [32 /space /exclam 65
  // /A], 32 maps to 0x20, 33 to 0x21 and 65 to 'A', because each name moves the code on by one.
  std::int64_t code = -1;
  for (const Object& raw : differences.items) {
    const Object* item = doc.resolve(raw);
    if (item == nullptr) return false;
    if (item->is(Object::Type::integer)) {
      code = item->integer;
    } else if (item->is(Object::Type::name)) {
      if (code < 0 || code > 255) return false;
      encoding.codes[static_cast<std::size_t>(code)] = glyph_to_unicode(item->text);
      ++code;
    } else {
      return false;
    }
  }
  return true;
}

SimpleEncoding base_encoding(std::string_view name) {
  SimpleEncoding encoding;
  // Codes below 0x20 map to no character. StandardEncoding, and a missing name, change 0x27 and
  // 0x60 to the curly quotes; any other name keeps the table unchanged.
  for (int c = 0; c < 256; ++c) encoding.codes[c] = c >= 0x20 ? win_ansi(static_cast<unsigned char>(c)) : 0;
  if (name == "StandardEncoding" || name.empty()) {
    encoding.codes[0x27] = 0x2019;
    encoding.codes[0x60] = 0x2018;
  }
  return encoding;
}

// If /Encoding is missing, cannot be resolved, or is neither a name nor a dictionary, the unnamed
// base is used. In a dictionary, /BaseEncoding sets the start and /Differences is laid over it.
SimpleEncoding font_encoding(const Document& doc, const Object& font) {
  const Object* encoding = font.get("Encoding");
  if (encoding != nullptr) encoding = doc.resolve(*encoding);
  if (encoding == nullptr) return base_encoding("");
  if (encoding->is(Object::Type::name)) return base_encoding(encoding->text);
  if (!encoding->is_dictionary()) return base_encoding("");
  const Object* base = encoding->get("BaseEncoding");
  if (base != nullptr) base = doc.resolve(*base);
  SimpleEncoding out = base_encoding(base != nullptr && base->is(Object::Type::name) ? base->text : "");
  if (const Object* differences = encoding->get("Differences")) {
    const Object* resolved = doc.resolve(*differences);
    // Differences are applied to a copy, so a list that is malformed partway through leaves the
    // base encoding untouched.
    SimpleEncoding changed = out;
    if (resolved != nullptr && apply_differences(doc, *resolved, changed)) {
      changed.from_differences = true;
      return changed;
    }
  }
  return out;
}

// A /ToUnicode CMap: code (with its byte length) → UTF-8 text.
struct ToUnicode {
  std::unordered_map<std::uint64_t, std::string> map;
  // After parse_cmap this list is sorted in ascending order and is never empty.
  std::vector<int> lengths;  // code lengths in bytes, from the codespace ranges and mappings
  bool has(int length) const { return std::find(lengths.begin(), lengths.end(), length) != lengths.end(); }
};

// The length sits in the high 32 bits, so the one-byte code 0x41 and the two-byte code 0x0041 get
// different keys.
std::uint64_t code_key(std::uint32_t code, int length) { return (static_cast<std::uint64_t>(length) << 32) | code; }

// Reads big-endian 16-bit units and drops a trailing odd byte. The pair D83D DE00 combines to
// 0x1F600; a surrogate with no partner becomes the replacement character.
std::string utf16_to_utf8(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t unit = (static_cast<unsigned char>(bytes[i]) << 8) | static_cast<unsigned char>(bytes[i + 1]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t low = (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) unit = unicode::kReplacement;
    unicode::append_utf8(out, unit);
  }
  return out;
}

// Bytes are read big-endian. Callers pass at most four bytes, so the value fits in 32 bits.
std::uint32_t code_value(std::string_view bytes) {
  std::uint32_t value = 0;
  for (char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
  return value;
}

ToUnicode parse_cmap(std::string_view cmap) {
  ToUnicode out;
  // One count covers every range in the map, so all bfrange blocks together add at most
  // kMaxCmapEntries codes.
  std::size_t assigned = 0;  // codes given by ranges, overwritten ones included
  Syntax syntax(cmap);
  std::vector<Object> operands;
  const auto note_length = [&](std::size_t length) {
    if (length >= 1 && length <= 4 && !out.has(static_cast<int>(length))) out.lengths.push_back(static_cast<int>(length));
  };
  // Operands are collected until a keyword comes. Only endcodespacerange, endbfchar and endbfrange
  // use them; every other keyword just clears them.
  while (!syntax.at_end()) {
    Object value;
    const std::size_t before = syntax.pos();
    if (syntax.read_object(value)) {
      operands.push_back(std::move(value));
      if (operands.size() > 10'000) operands.clear();
      continue;
    }
    syntax.seek(before);
    const std::string_view word = syntax.read_word();
    if (word.empty()) {
      // read_object has rejected a delimiter such as ')', '>' or '{' that no word can begin with.
      // Stepping over it stops the loop from repeating at the same position.
      syntax.seek(syntax.pos() + 1);  // an unexpected delimiter
      operands.clear();
      continue;
    }
    if (word == "endcodespacerange") {
      for (const Object& o : operands) {
        if (o.is(Object::Type::string)) note_length(o.text.size());
      }
    } else if (word == "endbfchar") {
      for (std::size_t i = 0; i + 1 < operands.size(); i += 2) {
        const Object& src = operands[i];
        const Object& dst = operands[i + 1];
        if (!src.is(Object::Type::string) || src.text.empty() || src.text.size() > 4) continue;
        note_length(src.text.size());
        // A name destination is turned into its glyph's character. A destination of any other type
        // still records the code with empty text, so the code's bytes are consumed and produce
        // nothing.
        std::string text = dst.is(Object::Type::string) ? utf16_to_utf8(dst.text)
                           : dst.is(Object::Type::name) ? std::string() : std::string();
        if (dst.is(Object::Type::name)) {
          if (const char32_t c = glyph_to_unicode(dst.text)) unicode::append_utf8(text, c);
        }
        out.map[code_key(code_value(src.text), static_cast<int>(src.text.size()))] = std::move(text);
      }
    } else if (word == "endbfrange") {
      for (std::size_t i = 0; i + 2 < operands.size(); i += 3) {
        const Object& lo = operands[i];
        const Object& hi = operands[i + 1];
        const Object& dst = operands[i + 2];
        if (!lo.is(Object::Type::string) || !hi.is(Object::Type::string) || lo.text.size() != hi.text.size() ||
            lo.text.empty() || lo.text.size() > 4) {
          continue;
        }
        const int length = static_cast<int>(lo.text.size());
        note_length(lo.text.size());
        const std::uint32_t first = code_value(lo.text), last = code_value(hi.text);
        // A reversed range is skipped, and so is one of more than 65,536 codes.
        if (last < first || last - first > 65'535) continue;
        for (std::uint32_t code = first; code <= last && assigned < kMaxCmapEntries; ++code, ++assigned) {
          const std::uint32_t offset = code - first;
          std::string text;
          if (dst.is(Object::Type::string) && !dst.text.empty()) {
            std::string bytes = dst.text;
            // The last byte counts up through the range.
            bytes.back() = static_cast<char>(static_cast<unsigned char>(bytes.back()) + offset);
            text = utf16_to_utf8(bytes);
          } else if (dst.is(Object::Type::array) && offset < dst.items.size() && dst.items[offset].is(Object::Type::string)) {
            text = utf16_to_utf8(dst.items[offset].text);
          }
          out.map[code_key(code, length)] = std::move(text);
        }
      }
    }
    operands.clear();
  }
  // With no lengths found, single-byte codes are assumed. Sorting makes decode_text try the
  // shortest code first.
  if (out.lengths.empty()) out.lengths.push_back(1);
  std::sort(out.lengths.begin(), out.lengths.end());
  return out;
}

struct Font {
  bool composite = false;  // Type0: two-byte codes unless its map says otherwise
  std::optional<ToUnicode> to_unicode;
  SimpleEncoding encoding;
};

Font load_font(const Document& doc, const Object& dict) {
  Font font;
  const Object* subtype = dict.get("Subtype");
  font.composite = subtype != nullptr && subtype->is_name("Type0");
  if (const Object* map = dict.get("ToUnicode")) {
    const Object* stream = doc.resolve(*map);
    if (stream != nullptr && stream->is(Object::Type::stream)) {
      // If the map stream cannot be decoded, to_unicode stays empty, and the font falls back to
      // its encoding or, for a composite font, to no text.
      if (auto data = doc.decode(*stream, kContentCap)) font.to_unicode = parse_cmap(*data);
    }
  }
  if (!font.composite) font.encoding = font_encoding(doc, dict);
  return font;
}

// With a map, each length is tried from shortest to longest, and the first code that matches is
// used. With lengths {1,2} and bytes 00 41, the one-byte key 0x00 is tried first and 0x0041 only
// if that fails.
void decode_text(const Font& font, std::string_view bytes, std::string& out) {
  if (font.to_unicode) {
    const ToUnicode& map = *font.to_unicode;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      bool matched = false;
      for (int length : map.lengths) {
        // Lengths are sorted, so if this one runs past the end, every longer one would too.
        if (pos + static_cast<std::size_t>(length) > bytes.size()) break;
        const auto it = map.map.find(code_key(code_value(bytes.substr(pos, static_cast<std::size_t>(length))), length));
        if (it != map.map.end()) {
          out += it->second;
          pos += static_cast<std::size_t>(length);
          matched = true;
          break;
        }
      }
      // Bytes with no mapping are skipped in steps of two for composite fonts, or in steps of the
      // shortest code length otherwise.
      if (!matched) pos += font.composite ? 2 : static_cast<std::size_t>(map.lengths.front());
    }
    return;
  }
  if (font.composite) return;  // no map: character codes are glyph ids, not text
  for (char c : bytes) {
    const char32_t code = font.encoding.codes[static_cast<unsigned char>(c)];
    // Codes that map to 0 produce no output.
    if (code != 0) unicode::append_utf8(out, code);
  }
}

// The page's resources, inherited from the page tree when the page has none.
const Object* page_resources(const Document& doc, const Object* page) {
  // The depth limit ends the walk up /Parent links even if they form a cycle.
  for (int depth = 0; page != nullptr && depth < 64; ++depth) {
    if (const Object* resources = page->get("Resources")) return doc.resolve(*resources);
    const Object* parent = page->get("Parent");
    page = parent != nullptr ? doc.resolve(*parent) : nullptr;
  }
  return nullptr;
}

}  // namespace

EncodingKind font_encoding_kind(const Document& document, const Object& font) {
  return font_encoding(document, font).from_differences ? EncodingKind::differences : EncodingKind::other;
}

Result<std::string> Document::page_text(std::uint32_t page_number) const {
  // Page numbers start at 1 and index pages_ with an offset of one.
  if (page_number == 0 || page_number > pages_.size()) return refuse("there is no such page");
  const Object* page = get(pages_[page_number - 1]);
  if (page == nullptr || !page->is_dictionary()) return refuse("the page object is missing");

  std::string content;
  // /Contents may be a single stream or an array of them. Array entries that do not resolve to a
  // stream are skipped.
  if (const Object* contents = page->get("Contents")) {
    const Object* resolved = resolve(*contents);
    std::vector<const Object*> streams;
    if (resolved != nullptr && resolved->is(Object::Type::stream)) {
      streams.push_back(resolved);
    } else if (resolved != nullptr && resolved->is(Object::Type::array)) {
      for (const Object& item : resolved->items) {
        if (const Object* stream = resolve(item); stream != nullptr && stream->is(Object::Type::stream)) streams.push_back(stream);
      }
    }
    for (const Object* stream : streams) {
      auto data = decode(*stream, kContentCap);
      // A decode failure here fails the whole call. This differs from load_font, which simply
      // drops a ToUnicode map it cannot decode.
      if (!data) return std::unexpected(data.error());
      content += *data;
      // A newline after each stream keeps tokens at the end of one stream from running into the
      // start of the next.
      content.push_back('\n');
      if (content.size() > kContentCap) return refuse("the page's content is too large");
    }
  }

  const Object* resources = page_resources(*this, page);
  const Object* fonts = resources != nullptr && resources->is_dictionary() ? resources->get("Font") : nullptr;
  if (fonts != nullptr) fonts = resolve(*fonts);
  std::map<std::string, Font> loaded;
  // Text shown before any Tf uses this default font. It has no map and an all-zero encoding, so it
  // adds no text.
  const Font fallback{};
  const Font* current = &fallback;

  std::string text;
  Syntax syntax(content);
  std::vector<Object> operands;
  const auto newline = [&] {
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
  };
  while (!syntax.at_end() && text.size() < kMaxPageText) {
    const std::size_t before = syntax.pos();
    Object value;
    if (syntax.read_object(value)) {
      operands.push_back(std::move(value));
      // The limit stops a run of operands with no operator from growing without bound.
      if (operands.size() > 1000) operands.clear();
      continue;
    }
    syntax.seek(before);
    const std::string_view op = syntax.read_word();
    if (op.empty()) {
      syntax.seek(syntax.pos() + 1);
      operands.clear();
      continue;
    }
    if (op == "BI") {
      // Inline image data is binary: skip to its "EI".
      const auto at = content.find("ID", syntax.pos());
      std::size_t end = at == std::string::npos ? content.size() : at + 2;
      for (;;) {
        end = content.find("EI", end);
        if (end == std::string::npos) {
          end = content.size();
          break;
        }
        if (end > 0 && is_white(content[end - 1]) && (end + 2 >= content.size() || is_white(content[end + 2]) || is_delimiter(content[end + 2]))) {
          end += 2;
          break;
        }
        end += 2;
      }
      syntax.seek(end);
    } else if (op == "Tf") {
      // The operands are a font resource name and then a size, so the name is the second-to-last
      // operand.
      if (operands.size() >= 2 && operands[operands.size() - 2].is(Object::Type::name)) {
        const std::string& name = operands[operands.size() - 2].text;
        auto it = loaded.find(name);
        if (it == loaded.end()) {
          // Each resource name is loaded once and cached in loaded. A name that cannot be resolved
          // to a dictionary caches a default font, which adds no text. Elements of std::map keep
          // their addresses when others are added, so current stays valid.
          const Object* dict = fonts != nullptr && fonts->is_dictionary() && fonts->get(name) ? resolve(*fonts->get(name)) : nullptr;
          it = loaded.emplace(name, dict != nullptr && dict->is_dictionary() ? load_font(*this, *dict) : Font{}).first;
        }
        current = &it->second;
      }
    } else if (op == "Tj") {
      if (!operands.empty() && operands.back().is(Object::Type::string)) decode_text(*current, operands.back().text, text);
    } else if (op == "'" || op == "\"") {
      newline();
      if (!operands.empty() && operands.back().is(Object::Type::string)) decode_text(*current, operands.back().text, text);
    } else if (op == "TJ") {
      if (!operands.empty() && operands.back().is(Object::Type::array)) {
        for (const Object& item : operands.back().items) {
          if (item.is(Object::Type::string)) {
            decode_text(*current, item.text, text);
          } else if (item.is_number() && item.number() < -200 && !text.empty() && text.back() != ' ' && text.back() != '\n') {
            text.push_back(' ');
          }
        }
      }
    } else if (op == "Td" || op == "TD") {
      // Only a nonzero last operand, the vertical move, starts a new line; a purely horizontal
      // move does not.
      if (operands.size() >= 2 && operands.back().is_number() && operands.back().number() != 0) newline();
    } else if (op == "T*") {
      newline();
    } else if (op == "ET") {
      // A space after each text object keeps words from separate text objects apart.
      if (!text.empty() && text.back() != '\n' && text.back() != ' ') text.push_back(' ');
    }
    operands.clear();
  }
  return text;
}

}  // namespace bramble::file_guard::pdf
