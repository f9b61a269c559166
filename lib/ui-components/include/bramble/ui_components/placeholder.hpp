#pragma once
// "[[Label]]" placeholders: facts the model does not know, which the user fills in later.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bramble::ui_components::placeholder {

// Text copied as it stands; never empty.
struct Literal {
  std::string text;
  bool operator==(const Literal&) const = default;
};

// The label between "[[" and "]]": 1 to 40 characters, no spaces just inside the brackets.
struct Placeholder {
  std::string label;
  bool operator==(const Placeholder&) const = default;
};

using Segment = std::variant<Literal, Placeholder>;

enum class Kind { Unclosed, Bracket, Empty, Spaces, TooLong, LineBreak };

struct Error {
  std::string excerpt;  // the text from the offending "[[" on, clipped to 24 characters
  std::uint64_t at = 0; // the character index of that "[["
  Kind kind = Kind::Unclosed;

  // The sentence for the model about an error in the field at path `field`.
  std::string message(std::string_view field) const;
  bool operator==(const Error&) const = default;
};

// Splits text into literal pieces and placeholders, in text order.
std::expected<std::vector<Segment>, Error> parse(std::string_view text);

}  // namespace bramble::ui_components::placeholder
