/*
 * Splits a text into literal runs and [[label]] placeholders, or refuses it at the first malformed
 * placeholder. parse scans left to right from just past the previous ]]. A refusal carries the
 * kind, the character offset of the [[ and an excerpt, and Error::message joins the field name,
 * the phrase for that kind and advice into one sentence.
 */
#include "bramble/ui_components/placeholder.hpp"

#include "text.hpp"

#include "bramble/ui_components/fields.hpp"
#include "text.hpp"

namespace bramble::ui_components::placeholder {
namespace {

// Counted in code points, not bytes; the TooLong phrase states the same number, so change both
// together.
constexpr std::size_t kMaxLabelChars = 40;

std::string_view phrase(Kind kind) {
  switch (kind) {
    case Kind::Unclosed: return "has a [[ with no ]] after it";
    case Kind::Bracket: return "has a bracket inside a placeholder";
    case Kind::Empty: return "has an empty placeholder";
    case Kind::Spaces: return "has spaces just inside a placeholder's brackets";
    case Kind::TooLong: return "has a placeholder label over 40 characters";
    case Kind::LineBreak: return "has a line break inside a placeholder";
  }
  return {};
}

// Any code point below U+0020 or in U+007F to U+009F counts, so a tab is refused as well as a
// newline, and parse reports every such case as LineBreak.
bool holds_control(std::string_view label) {
  for (char32_t c : text::decode(label)) {
    if (text::is_control(c)) return true;
  }
  return false;
}

}  // namespace

std::string Error::message(std::string_view field) const {
  return text::format(
      "{} {} at character {} (\"{}\"). Write each missing fact as [[Label]]: a short label on one "
      "line, no brackets inside, such as [[Client name]]; or remove the [[.",
      field, phrase(kind), at, excerpt);
}

std::expected<std::vector<Segment>, Error> parse(std::string_view input) {
  std::vector<Segment> segments;
  std::size_t rest = 0;
  while (true) {
    std::size_t open = input.find("[[", rest);
    if (open == std::string_view::npos) {
      if (rest < input.size()) segments.push_back(Literal{std::string(input.substr(rest))});
      return segments;
    }
    if (open > rest) segments.push_back(Literal{std::string(input.substr(rest, open - rest))});
    auto fail = [&](Kind kind) {
      // The offset counts characters before the [[, not bytes: in "é [[x" it is 2. The excerpt
      // begins at the [[.
      return std::unexpected(Error{fields::clip(input.substr(open), 24),
                                   text::count_chars(input.substr(0, open)), kind});
    };
    // The search for ]] starts after the [[, so "[[]]" yields an empty label; a ]] with no [[
    // before it stays in the literal text.
    std::size_t close = input.find("]]", open + 2);
    if (close == std::string_view::npos) return fail(Kind::Unclosed);
    std::string_view label = input.substr(open + 2, close - open - 2);
    // The checks run in a fixed order, so "[[  ]]" is Empty rather than Spaces, and "[[ a]b ]]" is
    // Bracket.
    if (label.find_first_of("[]") != std::string_view::npos) return fail(Kind::Bracket);
    if (holds_control(label)) return fail(Kind::LineBreak);
    std::string_view trimmed = text::trim(label);
    if (trimmed.empty()) return fail(Kind::Empty);
    if (trimmed.size() != label.size()) return fail(Kind::Spaces);
    if (text::count_chars(label) > kMaxLabelChars) return fail(Kind::TooLong);
    segments.push_back(Placeholder{std::string(label)});
    rest = close + 2;
  }
}

}  // namespace bramble::ui_components::placeholder
