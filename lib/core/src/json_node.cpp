/*
 * Parses JSON text into a Node tree through nlohmann's SAX interface and converts between Node and
 * nlohmann values. The tree keeps object members in text order, including repeated keys. Builder
 * receives the parse events, keeps a stack of open containers and a stack of pending keys, and
 * records the first error it meets. parse_node refuses a byte-order mark and blank text before
 * parsing. to_ordered_json refuses repeated keys while to_json lets the last one win, and describe
 * names a value for error messages.
 */
#include "json_node.hpp"

#include <cmath>
#include <memory>

namespace bramble::core::detail {
namespace {

// Each callback returns false to stop the parse. error_ keeps only the first failure, so the cause
// named is the earliest one.
class Builder {
 public:
  using json = nlohmann::json;
  bool null() { return value(Node{}); }
  bool boolean(bool b) {
    Node n;
    n.type = Node::Type::boolean;
    n.boolean = b;
    return value(std::move(n));
  }
  bool number_integer(json::number_integer_t i) {
    Node n;
    n.type = Node::Type::integer;
    n.integer = i;
    return value(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t u) {
    Node n;
    n.type = Node::Type::unsigned_integer;
    n.unsigned_integer = u;
    return value(std::move(n));
  }
  // A literal too large for a double, such as 1e999, becomes infinity. It is refused here rather
  // than stored.
  bool number_float(json::number_float_t d, const std::string& text) {
    if (!std::isfinite(d)) return fail("syntax", "number out of range: " + text);
    Node n;
    n.type = Node::Type::floating;
    n.floating = d;
    return value(std::move(n));
  }
  bool string(std::string& s) {
    Node n;
    n.type = Node::Type::string;
    n.string = std::move(s);
    return value(std::move(n));
  }
  bool binary(json::binary_t&) { return fail("syntax", "binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Node::Type::object); }
  // Keys wait on their own stack until value() pairs them with the finished member. A nested
  // object pushes its keys above the outer key, so each key meets its own value.
  bool key(std::string& k) {
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Type::array); }
  bool end_array() { return close(); }
  // An error already recorded by fail() wins. Once the root value is complete, any later error
  // means extra text, so "1 2" reports trailing characters at a byte offset. Otherwise nlohmann's
  // message is kept, with its bracketed prefix dropped.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_) return false;
    if (done_) {
      error_ = DecodeError{"trailing_characters",
                           "characters follow the JSON value at byte " + std::to_string(position), {}, {}};
    } else {
      std::string what = ex.what();
      // nlohmann's text starts with "[json.exception.parse_error.101] parse error at ...".
      if (auto bracket = what.find("] "); bracket != std::string::npos) what = what.substr(bracket + 2);
      error_ = DecodeError{"syntax", what, {}, {}};
    }
    return false;
  }

  std::optional<DecodeError> error_;
  Node root_;
  bool done_ = false;

 private:
  bool fail(std::string code, std::string message) {
    if (!error_) error_ = DecodeError{std::move(code), std::move(message), {}, {}};
    return false;
  }
  // The check runs before the push, so 127 nested containers are accepted and the 128th opening
  // fails with too_deep.
  bool open(Node::Type type) {
    if (stack_.size() + 1 > kMaxJsonDepth)
      return fail("too_deep", "the JSON text nests deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    Node n;
    n.type = type;
    stack_.push_back(std::move(n));
    return true;
  }
  // The finished container is popped before value() runs, so it is attached to its parent or
  // becomes the root.
  bool close() {
    Node n = std::move(stack_.back());
    stack_.pop_back();
    return value(std::move(n));
  }
  // An empty stack means this value is the root. done_ then tells parse_error that anything after
  // it is trailing text.
  bool value(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      done_ = true;
      return true;
    }
    Node& top = stack_.back();
    if (top.type == Node::Type::array) {
      top.items.push_back(std::move(n));
    } else {
      top.members.push_back(NodeMember{std::move(keys_.back()), std::move(n)});
      keys_.pop_back();
    }
    return true;
  }

  std::vector<Node> stack_;
  std::vector<std::string> keys_;
};

}  // namespace

std::expected<Node, DecodeError> parse_node(std::string_view text) {
  // The parser would skip a byte-order mark; a stored text never starts with one.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(DecodeError{"syntax", "expected a JSON value, found a byte-order mark", {}, {}});
  // Empty or whitespace-only text, such as "  \n", gets its own message instead of the parser's.
  std::size_t first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos)
    return std::unexpected(DecodeError{"syntax", "EOF while parsing a value (the text is empty)", {}, {}});
  Builder builder;
  // With strict set, the whole input must be one value. Comments are refused.
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                      /*strict=*/true, /*ignore_comments=*/false);
  if (!ok || builder.error_) {
    if (builder.error_) return std::unexpected(*builder.error_);
    // Used when the parse fails without any callback having recorded an error.
    return std::unexpected(DecodeError{"syntax", "the text is not JSON", {}, {}});
  }
  return std::move(builder.root_);
}

// Object members are assigned in text order, so a repeated key keeps its last value: {"a":1,"a":2}
// gives {"a":2}. nlohmann::json stores object keys sorted, so text order is lost.
nlohmann::json to_json(const Node& node) {
  switch (node.type) {
    case Node::Type::null: return nullptr;
    case Node::Type::boolean: return node.boolean;
    case Node::Type::integer: return node.integer;
    case Node::Type::unsigned_integer: return node.unsigned_integer;
    case Node::Type::floating: return node.floating;
    case Node::Type::string: return node.string;
    case Node::Type::array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& item : node.items) a.push_back(to_json(item));
      return a;
    }
    case Node::Type::object: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& m : node.members) o[m.key] = to_json(m.value);
      return o;
    }
  }
  return nullptr;
}

// Keeps members in text order. The contains check runs before each insert, so a repeat is refused
// and named in the error's last field.
std::expected<nlohmann::ordered_json, DecodeError> to_ordered_json(const Node& node) {
  switch (node.type) {
    case Node::Type::array: {
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      for (const auto& item : node.items) {
        auto v = to_ordered_json(item);
        if (!v) return v;
        a.push_back(std::move(*v));
      }
      return a;
    }
    case Node::Type::object: {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      for (const auto& m : node.members) {
        if (o.contains(m.key))
          return std::unexpected(DecodeError{"duplicate_member", "duplicate field `" + m.key + "`", {}, m.key});
        auto v = to_ordered_json(m.value);
        if (!v) return v;
        o[m.key] = std::move(*v);
      }
      return o;
    }
    // Scalars need no order checks, so they go through to_json and are then converted.
    default: {
      nlohmann::json plain = to_json(node);
      return nlohmann::ordered_json(plain);
    }
  }
}

// Null, discarded and binary values all become null nodes. Objects are read in nlohmann::json's
// key order, which is sorted, not the order of any original text.
Node from_json(const nlohmann::json& value) {
  Node n;
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      break;
    case nlohmann::json::value_t::boolean:
      n.type = Node::Type::boolean;
      n.boolean = value.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
      n.type = Node::Type::integer;
      n.integer = value.get<std::int64_t>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      n.type = Node::Type::unsigned_integer;
      n.unsigned_integer = value.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      n.type = Node::Type::floating;
      n.floating = value.get<double>();
      break;
    case nlohmann::json::value_t::string:
      n.type = Node::Type::string;
      n.string = value.get<std::string>();
      break;
    case nlohmann::json::value_t::array:
      n.type = Node::Type::array;
      for (const auto& item : value) n.items.push_back(from_json(item));
      break;
    case nlohmann::json::value_t::object:
      n.type = Node::Type::object;
      for (auto it = value.begin(); it != value.end(); ++it) n.members.push_back(NodeMember{it.key(), from_json(it.value())});
      break;
  }
  return n;
}

std::string describe(const Node& node) {
  switch (node.type) {
    case Node::Type::null: return "null";
    case Node::Type::boolean: return std::string("boolean `") + (node.boolean ? "true" : "false") + "`";
    case Node::Type::integer: return "integer `" + std::to_string(node.integer) + "`";
    case Node::Type::unsigned_integer: return "integer `" + std::to_string(node.unsigned_integer) + "`";
    // Formatting goes through nlohmann's dump, so 1.5 reads "floating point `1.5`". Signed and
    // unsigned values are both called "integer".
    case Node::Type::floating: return "floating point `" + nlohmann::json(node.floating).dump() + "`";
    case Node::Type::string: return "string \"" + node.string + "\"";
    case Node::Type::array: return "sequence";
    case Node::Type::object: return "map";
  }
  return "value";
}

}  // namespace bramble::core::detail
