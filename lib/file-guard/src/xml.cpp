/*
 * Walks one XML part as a flat stream of start, end and text events for a visitor, checking
 * well-formedness as it goes instead of building a tree. Before scanning, walk drops a UTF-8 byte
 * order mark and refuses UTF-16 marks and invalid UTF-8. During the scan it refuses DTDs,
 * encodings other than utf-8, references other than the five predefined names and character
 * references, mismatched or unclosed tags, a second root, and nesting beyond kMaxDepth. Every
 * start tag's attributes pass check_attributes before the visitor sees the tag, and the visitor
 * reads single values through attr or rel_id, which decode them on demand.
 */
#include "bramble/file_guard/xml.hpp"

#include <vector>

#include "unicode.hpp"

namespace bramble::file_guard::xml {
namespace {

constexpr const char* kMalformed = "the document has a malformed XML part";
constexpr const char* kNotUtf8 = "the document has an XML part that is not UTF-8";
constexpr const char* kUndeclared = "the document has an XML part that uses an undeclared entity";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_name_start(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Any byte from 0x80 up counts as a name character, so non-ASCII names pass without decoding;
  // walk checks UTF-8 validity once at the start.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || u >= 0x80;
}
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// Decodes the body of a reference (between "&" and ";"), appending its character.
Result<void> decode_reference(std::string_view body, std::string& out) {
  // "#" starts a character reference, decimal or, after a lowercase x, hexadecimal; any other body
  // must be one of the five predefined names.
  if (!body.empty() && body.front() == '#') {
    std::string_view digits = body.substr(1);
    int base = 10;
    if (!digits.empty() && digits.front() == 'x') {
      base = 16;
      digits.remove_prefix(1);
    }
    // Eight digits keep the value within std::uint32_t (at most 99999999 or 0xFFFFFFFF).
    // is_xml_char then rejects what XML forbids, such as "#0" or "#xD800"; "#x20AC" appends E2 82
    // AC.
    if (digits.empty() || digits.size() > 8) return refuse(kMalformed);
    std::uint32_t value = 0;
    for (char c : digits) {
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) return refuse(kMalformed);
      value = value * base + d;
    }
    if (!is_xml_char(value)) return refuse(kMalformed);
    unicode::append_utf8(out, value);
    return {};
  }
  auto c = predefined(body);
  if (!c) return std::unexpected(c.error());
  out.push_back(*c);
  return {};
}

// Normalises an attribute value as XML 1.0 does for CDATA attributes.
Result<std::string> normalise(std::string_view raw) {
  // Example: a&amp;b followed by a tab and c gives "a&b c"; a raw < or a reference without ; is
  // malformed.
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '<') return refuse(kMalformed);
    if (c == '&') {
      const auto semi = raw.find(';', i + 1);
      if (semi == std::string_view::npos) return refuse(kMalformed);
      if (auto r = decode_reference(raw.substr(i + 1, semi - i - 1), out); !r) return std::unexpected(r.error());
      i = semi;
    } else if (c == '\t' || c == '\n' || c == '\r') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Views into the tag's attribute text; the value is still raw, before normalise.
struct RawAttribute {
  std::string_view name;
  std::string_view value;
};

// Steps through the attributes of a tag; false at the end, an error on bad syntax.
class AttributeReader {
 public:
  explicit AttributeReader(std::string_view text) : text_(text) {}
  // Reads a name, '=', and a quoted value, with white space allowed around '='. The value ends at
  // the next matching quote, and another attribute must follow only after white space, so
  // a="1"b="2" is malformed.
  Result<bool> next(RawAttribute& out) {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    if (pos_ >= text_.size()) return false;
    if (!is_name_start(text_[pos_])) return refuse(kMalformed);
    const std::size_t name_start = pos_;
    while (pos_ < text_.size() && is_name_char(text_[pos_])) ++pos_;
    out.name = text_.substr(name_start, pos_ - name_start);
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    if (pos_ >= text_.size() || text_[pos_] != '=') return refuse(kMalformed);
    ++pos_;
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\'')) return refuse(kMalformed);
    const char quote = text_[pos_++];
    const auto close = text_.find(quote, pos_);
    if (close == std::string_view::npos) return refuse(kMalformed);
    out.value = text_.substr(pos_, close - pos_);
    pos_ = close + 1;
    // Attributes must be separated by white space.
    if (pos_ < text_.size() && !is_space(text_[pos_])) return refuse(kMalformed);
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Returns the normalised value of the first attribute whose name match accepts. A syntax error, an
// undecodable value and no match all give nullopt alike; walk has already run check_attributes on
// every tag it delivers.
template <class Match>
std::optional<std::string> find_attribute(const StartTag& tag, Match match) {
  AttributeReader reader(tag.attributes);
  RawAttribute attribute;
  for (;;) {
    auto more = reader.next(attribute);
    if (!more || !*more) return std::nullopt;
    if (!match(attribute.name)) continue;
    auto value = normalise(attribute.value);
    if (!value) return std::nullopt;
    return std::move(*value);
  }
}

// The encoding named by an XML declaration's body, none when it names none.
Result<std::optional<std::string_view>> declared_encoding(std::string_view body) {
  // Takes the first "encoding" anywhere in the declaration body and reads the quoted value after
  // it, e.g. version="1.0" encoding='UTF-8' gives UTF-8. No "encoding" gives an empty optional,
  // not an error.
  const auto at = body.find("encoding");
  if (at == std::string_view::npos) return std::optional<std::string_view>();
  std::size_t pos = at + 8;
  while (pos < body.size() && is_space(body[pos])) ++pos;
  if (pos >= body.size() || body[pos] != '=') return refuse(kMalformed);
  ++pos;
  while (pos < body.size() && is_space(body[pos])) ++pos;
  if (pos >= body.size() || (body[pos] != '"' && body[pos] != '\'')) return refuse(kMalformed);
  const char quote = body[pos++];
  const auto close = body.find(quote, pos);
  if (close == std::string_view::npos) return refuse(kMalformed);
  return std::optional<std::string_view>(body.substr(pos, close - pos));
}

}  // namespace

// Everything after the first colon, e.g. "w:t" gives "t" and "a:b:c" gives "b:c"; a name without a
// colon is returned whole.
std::string_view local_name(std::string_view qualified) {
  const auto colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

std::string_view StartTag::local_name() const { return xml::local_name(name); }

Result<char> predefined(std::string_view name) {
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "amp") return '&';
  if (name == "apos") return '\'';
  if (name == "quot") return '"';
  return refuse(kUndeclared);
}

// Validates every attribute of a tag: syntax, no qualified name twice, and each value
// normalisable. x:id and y:id count as different names here, and the normalised values are
// dropped.
Result<void> check_attributes(const StartTag& tag) {
  AttributeReader reader(tag.attributes);
  RawAttribute attribute;
  std::vector<std::string_view> names;
  for (;;) {
    auto more = reader.next(attribute);
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    for (std::string_view seen : names) {
      if (seen == attribute.name) return refuse(kMalformed);
    }
    names.push_back(attribute.name);
    if (auto value = normalise(attribute.value); !value) return std::unexpected(value.error());
  }
}

std::optional<std::string> attr(const StartTag& tag, std::string_view local) {
  return find_attribute(tag, [&](std::string_view name) { return xml::local_name(name) == local; });
}

// Matches only prefixed names whose local part is id, such as r:id; a bare id does not match.
std::optional<std::string> rel_id(const StartTag& tag) {
  return find_attribute(tag, [](std::string_view name) {
    const auto colon = name.find(':');
    return colon != std::string_view::npos && name.substr(colon + 1) == "id";
  });
}

// Each step consumes one text run, reference, comment, CDATA section, processing instruction or
// tag. Events go to visit in document order until it returns Flow::stop or an error. open holds
// the qualified names of elements not yet closed.
Result<void> walk(std::string_view part, const Visitor& visit) {
  if (part.starts_with("\xEF\xBB\xBF")) part.remove_prefix(3);
  // UTF-16 byte order marks are refused outright, since the scan reads bytes as UTF-8.
  if (part.starts_with("\xFF\xFE") || part.starts_with("\xFE\xFF")) return refuse(kNotUtf8);
  if (!unicode::is_valid_utf8(part)) return refuse(kNotUtf8, "invalid UTF-8 sequence");

  std::vector<std::string_view> open;
  bool root_seen = false;
  std::size_t pos = 0;
  std::string reference;

  // Hands an event to the visitor; true when the walk should end (stop or error in `result`).
  Result<void> result;
  // result stays an empty success on stop, so returning it ends the walk without error; a visitor
  // error is carried out through it.
  const auto deliver = [&](const XmlEvent& event) -> bool {
    auto flow = visit(event);
    if (!flow) {
      result = std::unexpected(flow.error());
      return true;
    }
    return *flow == Flow::stop;
  };

  while (pos < part.size()) {
    if (part[pos] != '<' && part[pos] != '&') {
      // A text run stops at the next < or &, so text events never contain references; they are
      // undecoded views into part. Outside the root only white space is allowed.
      auto end = part.find_first_of("<&", pos);
      if (end == std::string_view::npos) end = part.size();
      const std::string_view text = part.substr(pos, end - pos);
      pos = end;
      if (open.empty()) {
        for (char c : text) {
          if (!is_space(c)) return refuse(kMalformed);
        }
        continue;
      }
      if (deliver({XmlEvent::Type::text, nullptr, text})) return result;
      continue;
    }
    if (part[pos] == '&') {
      const auto semi = part.find(';', pos + 1);
      if (semi == std::string_view::npos) return refuse(kMalformed);
      const std::string_view body = part.substr(pos + 1, semi - pos - 1);
      for (char c : body) {
        // A reference body may not contain <, & or white space, so "& x;", or an & whose ; lies
        // beyond later markup, is malformed.
        if (c == '<' || c == '&' || is_space(c)) return refuse(kMalformed);
      }
      reference.clear();
      if (auto r = decode_reference(body, reference); !r) return std::unexpected(r.error());
      if (open.empty()) return refuse(kMalformed);
      pos = semi + 1;
      // reference is reused for every reference, so this event's text is valid only during the
      // visitor call.
      if (deliver({XmlEvent::Type::text, nullptr, reference})) return result;
      continue;
    }
    // Markup.
    const std::string_view rest = part.substr(pos);
    // Comments are skipped without an event.
    if (rest.starts_with("<!--")) {
      const auto close = part.find("-->", pos + 4);
      if (close == std::string_view::npos) return refuse(kMalformed);
      pos = close + 3;
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      const auto close = part.find("]]>", pos + 9);
      // CDATA content is delivered raw and is allowed only inside an element.
      if (close == std::string_view::npos || open.empty()) return refuse(kMalformed);
      const std::string_view text = part.substr(pos + 9, close - pos - 9);
      pos = close + 3;
      if (deliver({XmlEvent::Type::text, nullptr, text})) return result;
      continue;
    }
    if (rest.starts_with("<!DOCTYPE") || rest.starts_with("<!doctype")) {
      return refuse("the document has an XML part with a DTD, which can pull in outside files");
    }
    // Any other <! construct is malformed.
    if (rest.starts_with("<!")) return refuse(kMalformed);
    if (rest.starts_with("<?")) {
      const auto close = part.find("?>", pos + 2);
      if (close == std::string_view::npos) return refuse(kMalformed);
      const std::string_view body = part.substr(pos + 2, close - pos - 2);
      pos = close + 2;
      // Only the XML declaration is inspected, and other processing instructions are skipped. Its
      // encoding, when named, must be utf-8 in any letter case.
      if (body.size() >= 3 && body.substr(0, 3) == "xml" && (body.size() == 3 || is_space(body[3]))) {
        auto encoding = declared_encoding(body.substr(3));
        if (!encoding) return std::unexpected(encoding.error());
        if (*encoding && !unicode::iequals_ascii(**encoding, "utf-8")) return refuse(kNotUtf8);
      }
      continue;
    }
    if (rest.starts_with("</")) {
      std::size_t at = pos + 2;
      const std::size_t name_start = at;
      while (at < part.size() && is_name_char(part[at])) ++at;
      const std::string_view name = part.substr(name_start, at - name_start);
      while (at < part.size() && is_space(part[at])) ++at;
      if (at >= part.size() || part[at] != '>' || name.empty()) return refuse(kMalformed);
      // End tags match the innermost open element by qualified name, so <a:x></b:x> is malformed.
      if (open.empty() || open.back() != name) return refuse(kMalformed);
      open.pop_back();
      pos = at + 1;
      if (deliver({XmlEvent::Type::end, nullptr, local_name(name)})) return result;
      continue;
    }
    // Start or empty-element tag.
    std::size_t at = pos + 1;
    if (at >= part.size() || !is_name_start(part[at])) return refuse(kMalformed);
    const std::size_t name_start = at;
    while (at < part.size() && is_name_char(part[at])) ++at;
    StartTag tag;
    tag.name = part.substr(name_start, at - name_start);
    // Find the tag's end outside quoted attribute values.
    const std::size_t attributes_start = at;
    char quote = 0;
    // Quoted values may hold > and <, so quotes are tracked; an unquoted < ends the scan and the
    // tag is malformed.
    while (at < part.size()) {
      const char c = part[at];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>' || c == '<') {
        break;
      }
      ++at;
    }
    if (at >= part.size() || part[at] != '>') return refuse(kMalformed);
    std::size_t attributes_end = at;
    // A / just before > makes an empty-element tag; <a/> gives name a with empty attributes.
    if (attributes_end > attributes_start && part[attributes_end - 1] == '/') {
      tag.empty = true;
      --attributes_end;
    }
    tag.attributes = part.substr(attributes_start, attributes_end - attributes_start);
    // Attributes must be set apart from the name by white space, so <ab="1"> (name ab, attributes
    // ="1") is malformed.
    if (!tag.attributes.empty() && !is_space(tag.attributes.front())) return refuse(kMalformed);
    pos = at + 1;
    if (open.empty()) {
      // A second top-level element is malformed.
      if (root_seen) return refuse(kMalformed);
      root_seen = true;
    }
    if (auto checked = check_attributes(tag); !checked) return checked;
    if (!tag.empty) {
      // Only non-empty elements are pushed, so the limit counts open elements; an empty element at
      // the limit is still accepted.
      if (static_cast<int>(open.size()) + 1 > kMaxDepth) return refuse("the document nests its XML more than 256 levels deep");
      open.push_back(tag.name);
    }
    // The StartTag in the event lives only in this loop step, so the visitor must copy anything it
    // keeps. An empty-element tag also gets a matching end event.
    if (deliver({XmlEvent::Type::start, &tag, {}})) return result;
    if (tag.empty && deliver({XmlEvent::Type::end, nullptr, tag.local_name()})) return result;
  }
  // The part must end with every element closed and a root seen; an empty part, or one holding
  // only a declaration, is malformed.
  if (!open.empty() || !root_seen) return refuse(kMalformed);
  return {};
}

}  // namespace bramble::file_guard::xml
