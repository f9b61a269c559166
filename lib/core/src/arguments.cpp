/*
 * Checks a JSON value against a subset of JSON Schema keywords (anyOf, type, enum, string length,
 * item count, items, required, properties, additionalProperties, minimum, maximum) and reports the
 * first problem found, or nullopt when the value fits. check_schema recurses into anyOf
 * alternatives, array elements and object members, and carries a path such as "files[2]" or
 * "options.depth" so each message names where the problem is. Keywords it does not know, and a
 * schema that is not an object, accept anything. check_arguments roots the path at "arguments" and
 * wraps the message for the model; check_tool_call takes the schema from a tool's spec.
 */
#include "bramble/core/arguments.hpp"

#include "bramble/core/interfaces.hpp"

#include <charconv>
#include <cmath>
#include <vector>

namespace bramble::core {
namespace {

using nlohmann::json;

// std::to_chars with no precision gives the shortest text that reads back as the same double, so
// 3.0 prints as "3" and 0.5 as "0.5"; std::to_string (six decimals) is used only if to_chars
// reports an error.
std::string shortest_number(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

// A float with no fractional part counts as an integer, so 2.0 passes "integer" while 2.5,
// infinity and NaN do not.
bool is_whole_number(const json& value) {
  if (value.is_number_integer()) return true;
  if (!value.is_number_float()) return false;
  double d = value.get<double>();
  return std::isfinite(d) && std::floor(d) == d;
}

// A type name not listed here matches every value.
bool matches_type(std::string_view name, const json& value) {
  if (name == "null") return value.is_null();
  if (name == "boolean") return value.is_boolean();
  if (name == "object") return value.is_object();
  if (name == "array") return value.is_array();
  if (name == "string") return value.is_string();
  if (name == "number") return value.is_number();
  if (name == "integer") return is_whole_number(value);
  return true;
}

// Returns nullopt, which turns the constraint off, when the keyword is absent, is not an integer
// (2.0 is a float here), or is negative.
std::optional<std::uint64_t> non_negative_integer(const json& schema, const char* keyword) {
  auto it = schema.find(keyword);
  if (it == schema.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx): "é" is the two bytes C3 A9
// and counts as 1.
std::size_t count_characters(const std::string& text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++count;
  }
  return count;
}

// At the root the key stands alone ("depth"); deeper it is joined with a dot ("options.depth").
std::string child_path(std::string_view parent, std::string_view key) {
  if (parent == "arguments") return std::string(key);
  return std::string(parent) + "." + std::string(key);
}

}  // namespace

std::optional<std::string> check_schema(const json& schema, const json& value, std::string_view path) {
  if (!schema.is_object()) return std::nullopt;
  const std::string where(path);

  if (auto any = schema.find("anyOf"); any != schema.end() && any->is_array()) {
    bool matched = false;
    for (const auto& alternative : *any) {
      // check_schema returns nullopt on success, so the first alternative without a problem
      // satisfies anyOf; the messages from failing alternatives are dropped.
      if (!check_schema(alternative, value, path)) {
        matched = true;
        break;
      }
    }
    if (!matched) return where + " matches none of the shapes allowed";
  }

  if (auto type = schema.find("type"); type != schema.end()) {
    std::vector<std::string> names;
    if (type->is_string()) {
      names.push_back(type->get<std::string>());
    } else if (type->is_array()) {
      for (const auto& name : *type) {
        if (name.is_string()) names.push_back(name.get<std::string>());
      }
    }
    bool fits = false;
    // The value fits when any listed name matches, e.g. ["string", "null"] accepts null.
    for (const auto& name : names) fits = fits || matches_type(name, value);
    if (!fits) {
      std::string joined;
      // Builds "string or null" for the message.
      for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? " or " : "") + names[i];
      return where + " must be " + joined;
    }
  }

  if (auto options = schema.find("enum"); options != schema.end() && options->is_array()) {
    bool found = false;
    for (const auto& option : *options) found = found || option == value;
    if (!found) return where + " must be one of " + options->dump();
  }

  // Length, item and range keywords are checked only for the kind of value they apply to; a string
  // is never tested against minItems.
  if (value.is_string()) {
    auto count = count_characters(value.get_ref<const std::string&>());
    if (auto min = non_negative_integer(schema, "minLength"); min && count < *min) {
      return where + " needs at least " + std::to_string(*min) + " characters";
    }
    if (auto max = non_negative_integer(schema, "maxLength"); max && count > *max) {
      return where + " takes at most " + std::to_string(*max) + " characters";
    }
  } else if (value.is_array()) {
    if (auto min = non_negative_integer(schema, "minItems"); min && value.size() < *min) {
      return where + " needs at least " + std::to_string(*min) + " items";
    }
    if (auto max = non_negative_integer(schema, "maxItems"); max && value.size() > *max) {
      return where + " takes at most " + std::to_string(*max) + " items";
    }
    if (auto items = schema.find("items"); items != schema.end()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto problem = check_schema(*items, value[i], where + "[" + std::to_string(i) + "]")) return problem;
      }
    }
  } else if (value.is_object()) {
    if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
      for (const auto& key : *required) {
        if (key.is_string() && !value.contains(key.get<std::string>())) {
          return where + " is missing " + key.get<std::string>();
        }
      }
    }
    auto properties = schema.find("properties");
    auto additional = schema.find("additionalProperties");
    // nlohmann::json keeps object keys sorted, so members are checked, and the first problem
    // reported, in key order.
    for (const auto& [key, member] : value.items()) {
      auto child = child_path(path, key);
      // A declared property takes its own schema; an undeclared one is rejected when
      // additionalProperties is false, checked against it when it is a schema, and otherwise
      // accepted unchecked.
      if (properties != schema.end() && properties->is_object() && properties->contains(key)) {
        if (auto problem = check_schema(properties->at(key), member, child)) return problem;
      } else if (additional != schema.end() && additional->is_boolean() && !additional->get<bool>()) {
        return child + " is not an argument of this tool";
      } else if (additional != schema.end() && additional->is_object()) {
        if (auto problem = check_schema(*additional, member, child)) return problem;
      }
    }
  } else if (value.is_number()) {
    double number = value.get<double>();
    if (auto min = schema.find("minimum"); min != schema.end() && min->is_number() && number < min->get<double>()) {
      return where + " must be at least " + shortest_number(min->get<double>());
    }
    if (auto max = schema.find("maximum"); max != schema.end() && max->is_number() && number > max->get<double>()) {
      return where + " must be at most " + shortest_number(max->get<double>());
    }
  }
  return std::nullopt;
}

std::optional<std::string> check_arguments(const json& input_schema, const json& arguments) {
  auto problem = check_schema(input_schema, arguments, "arguments");
  if (!problem) return std::nullopt;
  // At the root a problem reads e.g. "Invalid arguments: arguments is missing path. Nothing was
  // done; …".
  return "Invalid arguments: " + *problem + ". Nothing was done; call the tool again with arguments that fit its schema.";
}

std::optional<std::string> check_tool_call(const Tool& tool, const json& arguments) {
  return check_arguments(tool.spec().input_schema, arguments);
}

}  // namespace bramble::core
