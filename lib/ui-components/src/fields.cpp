/*
 * Reads members of a JSON object for the card and answer checks and builds refusal sentences for
 * the model that name the member's path. Object wraps an object map together with the base path
 * used in its messages. Each of its getters treats a null member as a missing one. Every text it
 * reads goes through check_text, which checks it in a fixed order: blank, length, direction
 * controls, invisible formatting characters, then control characters.
 */
#include "bramble/ui_components/fields.hpp"

#include "text.hpp"

#include "text.hpp"

namespace bramble::ui_components::fields {

// Phrases a JSON type for "must be X, not Y" sentences; any other value type reads as "a value".
std::string type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "true or false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "a number";
    case Json::value_t::string: return "text";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "an object";
    default: return "a value";
  }
}

// Counts characters, not bytes. A text longer than n keeps its first n characters and gains "…";
// for example, clip("abcdef", 3) gives "abc…".
std::string clip(std::string_view text_in, std::size_t n) {
  auto chars = text::decode(text_in);
  if (chars.size() <= n) return std::string(text_in);
  return text::encode(std::u32string_view(chars).substr(0, n)) + "\u2026";
}

namespace {

// The embedding and override controls U+202A to U+202E and the isolate controls U+2066 to U+2069.
bool is_direction_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

Result<void> check_text(std::string_view value, std::string_view path, std::size_t max_chars,
                        bool multiline) {
  // A blank text is refused before its length is measured, so a field of only spaces gets the
  // empty message.
  if (text::is_blank(value)) {
    return std::unexpected(refusal(text::format(
        "{} is empty; write some text, or leave the field out where it is optional", path)));
  }
  auto chars = text::decode(value);
  if (chars.size() > max_chars) {
    return std::unexpected(refusal(text::format(
        "{} has {} characters; it takes at most {}. Shorten it.", path, chars.size(), max_chars)));
  }
  // These are formatting characters too, so checking them in their own earlier pass gives them the
  // more specific message.
  for (char32_t c : chars) {
    if (is_direction_control(c)) {
      return std::unexpected(
          refusal(text::format("{} holds a text-direction control character; remove it", path)));
    }
  }
  for (char32_t c : chars) {
    if (text::is_format(c)) {
      return std::unexpected(refusal(text::format(
          "{} holds the invisible character {} (a zero-width or formatting character); remove it "
          "and write the text with visible characters only",
          path, text::code_point_label(c))));
    }
  }
  for (char32_t c : chars) {
    if (!text::is_control(c)) continue;
    // Tab and carriage return count as line breaks: a multiline field allows them, and a one-line
    // field refuses them with the line-break message.
    bool line_break_or_tab = c == U'\t' || c == U'\n' || c == U'\r';
    if (line_break_or_tab && multiline) continue;
    if (line_break_or_tab) {
      return std::unexpected(
          refusal(text::format("{} must be one line; remove the line break or tab", path)));
    }
    return std::unexpected(refusal(text::format("{} holds the control character {}; remove it",
                                               path, text::code_point_label(c))));
  }
  return {};
}

Result<void> check_id(std::string_view id, std::string_view path) {
  // The length counts bytes, and any byte outside the ASCII set allowed below fails. For example,
  // "client name" fails on its space.
  bool valid = !id.empty() && id.size() <= 40;
  for (char c : id) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-';
    if (!allowed) valid = false;
  }
  if (valid) return {};
  return std::unexpected(refusal(text::format(
      "{} \"{}\" is not a valid id; use 1 to 40 letters, digits, _ or - (\"tone\", \"client_name\")",
      path, clip(id, 50))));
}

std::string Object::path(std::string_view name) const {
  // Members at the top level of the arguments are named bare, as "questions"; all others are
  // joined with a dot, as in "questions[0].label".
  if (base_ == "arguments") return std::string(name);
  return text::format("{}.{}", base_, name);
}

const Json* Object::get(std::string_view name) const {
  auto found = map_->find(name);
  // A null member counts as absent for every getter here, so "header": null is the same as leaving
  // header out.
  if (found == map_->end() || found->second.is_null()) return nullptr;
  return &found->second;
}

Result<std::optional<bool>> Object::flag(std::string_view name) const {
  const Json* value = get(name);
  // An empty optional means the member is missing or null, and the caller picks the default.
  if (value == nullptr) return std::optional<bool>{};
  if (!value->is_boolean()) {
    return std::unexpected(refusal(
        text::format("{} must be true or false, not {}", path(name), type_name(*value))));
  }
  return std::optional<bool>{value->get<bool>()};
}

Result<std::optional<std::string>> Object::text(std::string_view name, std::size_t max_chars,
                                                bool multiline) const {
  const Json* value = get(name);
  if (value == nullptr) return std::optional<std::string>{};
  if (!value->is_string()) {
    return std::unexpected(
        refusal(text::format("{} must be text, not {}", path(name), type_name(*value))));
  }
  const auto& string = value->get_ref<const std::string&>();
  if (auto checked = check_text(string, path(name), max_chars, multiline); !checked) {
    return std::unexpected(checked.error());
  }
  return std::optional<std::string>{string};
}

Result<std::string> Object::required_text(std::string_view name, std::size_t max_chars,
                                          bool multiline) const {
  auto value = text(name, max_chars, multiline);
  if (!value) return std::unexpected(value.error());
  // A missing member and a null member both give "is missing".
  if (!value->has_value()) {
    return std::unexpected(refusal(text::format("{} is missing; add it", path(name))));
  }
  return std::move(**value);
}

Result<std::vector<std::string>> Object::texts(std::string_view name, std::size_t max_items,
                                               std::size_t max_chars, bool multiline) const {
  const Json* value = get(name);
  // A missing or null list reads as an empty one. The entry count is checked before any entry, and
  // each entry is checked as text under its own path, such as "to[1]".
  if (value == nullptr) return std::vector<std::string>{};
  auto list_path = path(name);
  if (!value->is_array()) {
    return std::unexpected(refusal(
        text::format("{} must be a list of texts, not {}", list_path, type_name(*value))));
  }
  if (value->size() > max_items) {
    return std::unexpected(refusal(text::format("{} has {} entries; it takes at most {}. Drop some.",
                                               list_path, value->size(), max_items)));
  }
  std::vector<std::string> items;
  items.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    const Json& item = (*value)[i];
    auto item_path = text::format("{}[{}]", list_path, i);
    if (!item.is_string()) {
      return std::unexpected(
          refusal(text::format("{} must be text, not {}", item_path, type_name(item))));
    }
    const auto& string = item.get_ref<const std::string&>();
    if (auto checked = check_text(string, item_path, max_chars, multiline); !checked) {
      return std::unexpected(checked.error());
    }
    items.push_back(string);
  }
  return items;
}

Result<const Json*> Object::present_list(std::string_view name) const {
  const Json* value = get(name);
  // Success with nullptr means missing or null; the caller decides whether that is an error.
  if (value == nullptr) return nullptr;
  if (!value->is_array()) {
    return std::unexpected(
        refusal(text::format("{} must be a list, not {}", path(name), type_name(*value))));
  }
  return value;
}

Result<void> Object::only(std::initializer_list<std::string_view> allowed,
                          std::string_view what) const {
  return only(std::vector<std::string_view>(allowed), what);
}

Result<void> Object::only(const std::vector<std::string_view>& allowed,
                          std::string_view what) const {
  // Reports the first unknown member the map yields, and the message lists every allowed name.
  for (const auto& [name, value] : *map_) {
    bool known = false;
    for (auto candidate : allowed) known = known || candidate == name;
    if (known) continue;
    std::string list;
    for (auto candidate : allowed) {
      if (!list.empty()) list += ", ";
      list += candidate;
    }
    return std::unexpected(refusal(text::format("{} is not a field of {}; its fields are {}. Drop it.",
                                               path(name), what, list)));
  }
  return {};
}

}  // namespace bramble::ui_components::fields
