#pragma once
// The event reader's view of a JSON text: a tree that keeps object members in text order with
// repeated keys, so that readers of records can refuse repeated members, and free values can be
// turned into nlohmann::json (a repeated key keeping its last value).
#include "bramble/core/event.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace bramble::core::detail {

inline constexpr std::size_t kMaxJsonDepth = 127;

struct NodeMember;

struct Node {
  enum class Type : std::uint8_t { null, boolean, integer, unsigned_integer, floating, string, array, object };
  Type type = Type::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string string;
  std::vector<Node> items;
  std::vector<NodeMember> members;

  bool is_null() const { return type == Type::null; }
  bool is_object() const { return type == Type::object; }
  bool is_array() const { return type == Type::array; }
  bool is_string() const { return type == Type::string; }
};

struct NodeMember {
  std::string key;
  Node value;
};

// Parses a whole text: whitespace around one value only, at most 127 levels of nesting.
// Errors: "syntax", "too_deep", "trailing_characters".
std::expected<Node, DecodeError> parse_node(std::string_view text);

nlohmann::json to_json(const Node& node);
// Refuses a repeated key anywhere inside (naming it).
std::expected<nlohmann::ordered_json, DecodeError> to_ordered_json(const Node& node);
Node from_json(const nlohmann::json& value);

// "a string", "null", "integer `-1`", ... as a reader's error names the value found.
std::string describe(const Node& node);

}  // namespace bramble::core::detail
