// The strict XML walker every Office part is read through: UTF-8 only, no DTD, only the five
// predefined entities, at most 256 levels, exactly one root, well-formed or refused.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "bramble/file_guard/error.hpp"

namespace bramble::file_guard::xml {

inline constexpr int kMaxDepth = 256;

// A start tag or empty-element tag; the attributes are kept as written and parsed on demand.
struct StartTag {
  std::string_view name;        // qualified name
  std::string_view attributes;  // the text between the name and ">" or "/>"
  bool empty = false;

  // The name after the first ":" (the whole name without a prefix).
  std::string_view local_name() const;
};

struct XmlEvent {
  enum class Type { start, end, text };
  Type type;
  const StartTag* tag = nullptr;  // start
  std::string_view text;          // end: the local name; text: the characters

  bool is_start(std::string_view local) const { return type == Type::start && tag->local_name() == local; }
  bool is_end(std::string_view local) const { return type == Type::end && text == local; }
};

// What a visitor answers: go on reading, or end the walk at once with success.
enum class Flow { proceed, stop };

using Visitor = std::function<Result<Flow>(const XmlEvent&)>;

// Reads the part in document order and hands every start tag, end and text piece to `visit`.
Result<void> walk(std::string_view part, const Visitor& visit);

// Every attribute well-formed, no name repeated, every value normalisable.
Result<void> check_attributes(const StartTag& tag);

// The normalised value of the first attribute whose local name is `local`, or none.
std::optional<std::string> attr(const StartTag& tag, std::string_view local);

// The normalised value of the first prefixed attribute whose local name is "id" (r:id).
std::optional<std::string> rel_id(const StartTag& tag);

// The character of one of the five predefined entities.
Result<char> predefined(std::string_view name);

std::string_view local_name(std::string_view qualified);

}  // namespace bramble::file_guard::xml
