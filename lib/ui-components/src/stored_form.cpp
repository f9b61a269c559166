/*
 * Turns a Card into compact JSON text or nlohmann values and reads stored cards back, reporting
 * each failure with the path of the member at fault, such as components[2].label. write_card
 * builds the text by hand through append_card and append_component, while to_json and
 * to_ordered_json share one template so their members match. read_card passes the text through
 * parse_strict, then read_card_value and read_component walk it with StoredObject, whose getters
 * decide what absence and null mean for each member. On writing, an absent optional text is left
 * out; on reading, absent optional texts, flags and cc fall back to empty or to a default.
 */
#include "bramble/ui_components/stored_form.hpp"

#include "text.hpp"
#include <limits>

#include "bramble/core/json_text.hpp"
#include "bramble/ui_components/strict_json.hpp"
#include "try.hpp"

namespace bramble::ui_components::card {
namespace {

using Json = nlohmann::json;
using core::append_json_string;

// No spaces are written: {"a","b"} becomes ["a","b"] and an empty list becomes [].
void append_texts(std::string& out, const std::vector<std::string>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, items[i]);
  }
  out.push_back(']');
}

// Appends ,"name":value for members that are always written after the first.
void append_member(std::string& out, std::string_view name, std::string_view value) {
  out.push_back(',');
  append_json_string(out, name);
  out.push_back(':');
  append_json_string(out, value);
}

void append_member(std::string& out, std::string_view name, bool value) {
  out.push_back(',');
  append_json_string(out, name);
  out += value ? ":true" : ":false";
}

void append_member(std::string& out, std::string_view name, const std::vector<std::string>& items) {
  out.push_back(',');
  append_json_string(out, name);
  out.push_back(':');
  append_texts(out, items);
}

// An absent value writes nothing, not null; optional_text reads back both absence and null as
// absent.
void append_member(std::string& out, std::string_view name, const std::optional<std::string>& value) {
  if (value) append_member(out, name, std::string_view(*value));
}

// One builder for both free JSON value types, so the two keep the same members in the same
// order of insertion.
template <typename J>
J component_value(const Component& component) {
  // kind goes in first and id second; ordered_json keeps that insertion order, while plain json
  // orders members by name.
  J out = J::object();
  out["kind"] = std::string(kind_name(component));
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        out["id"] = c.id;
        if constexpr (std::is_same_v<T, TextField>) {
          if (c.header) out["header"] = *c.header;
          out["label"] = c.label;
          if (c.placeholder) out["placeholder"] = *c.placeholder;
          out["multiline"] = c.multiline;
          out["required"] = c.required;
          if (c.value) out["value"] = *c.value;
        } else if constexpr (std::is_same_v<T, Choice>) {
          if (c.header) out["header"] = *c.header;
          out["label"] = c.label;
          out["options"] = c.options;
          out["allow_other"] = c.allow_other;
        } else {
          // Every alternative other than TextField and Choice is written with to, cc, subject and
          // body.
          out["to"] = c.to;
          out["cc"] = c.cc;
          out["subject"] = c.subject;
          out["body"] = c.body;
        }
      },
      component);
  return out;
}

template <typename J>
J card_value(const Card& card) {
  J out = J::object();
  out["catalogue_version"] = card.catalogue_version;
  J components = J::array();
  for (const auto& component : card.components) components.push_back(component_value<J>(component));
  out["components"] = std::move(components);
  out["fallback"] = card.fallback;
  return out;
}

// Every read failure shares the code "unreadable"; the path is empty for the card itself.
Error unreadable(std::string path, std::string message) {
  return Error{"unreadable", std::move(message), std::move(path)};
}

// Reads the members of one stored object; null stands for absent only where the form says so.
class StoredObject {
 public:
  // Keeps a reference to the map, so the JSON value it came from must outlive it; base_ is the
  // path prefix, empty at the card's top level.
  StoredObject(const Json::object_t& map, std::string base) : map_(map), base_(std::move(base)) {}

  std::string path(std::string_view name) const {
    // With base "components[1]", "label" gives "components[1].label"; with an empty base it gives
    // "label".
    return base_.empty() ? std::string(name) : text::format("{}.{}", base_, name);
  }

  const Json* find(std::string_view name) const {
    auto found = map_.find(name);
    return found == map_.end() ? nullptr : &found->second;
  }

  Result<std::string> text(std::string_view name) const {
    const Json* value = find(name);
    if (value == nullptr) return missing(name);
    if (!value->is_string()) return wrong(name, "text");
    return value->get<std::string>();
  }

  Result<std::optional<std::string>> optional_text(std::string_view name) const {
    const Json* value = find(name);
    // Absence and null both give an empty optional; any other non-string is refused.
    if (value == nullptr || value->is_null()) return std::optional<std::string>{};
    if (!value->is_string()) return wrong(name, "text or null");
    return std::optional<std::string>{value->get<std::string>()};
  }

  Result<bool> flag(std::string_view name, std::optional<bool> default_value) const {
    const Json* value = find(name);
    // A default covers only absence: a member present as null is still refused as not true or
    // false.
    if (value == nullptr && default_value) return *default_value;
    if (value == nullptr) return missing(name);
    if (!value->is_boolean()) return wrong(name, "true or false");
    return value->get<bool>();
  }

  Result<std::vector<std::string>> texts(std::string_view name, bool required) const {
    const Json* value = find(name);
    // An optional list reads as empty when absent; a non-string element is reported with its
    // index, as in components[0].options[3].
    if (value == nullptr && !required) return std::vector<std::string>{};
    if (value == nullptr) return missing(name);
    if (!value->is_array()) return wrong(name, "a list of texts");
    std::vector<std::string> items;
    for (std::size_t i = 0; i < value->size(); ++i) {
      const Json& item = (*value)[i];
      if (!item.is_string()) {
        return std::unexpected(
            unreadable(text::format("{}[{}]", path(name), i), text::format("{}[{}] must be text", path(name), i)));
      }
      items.push_back(item.get<std::string>());
    }
    return items;
  }

  // Public so read_component can report on the kind member, which it checks by hand.
  std::unexpected<Error> missing(std::string_view name) const {
    return std::unexpected(unreadable(path(name), text::format("{} is missing", path(name))));
  }
  std::unexpected<Error> wrong(std::string_view name, std::string_view expected) const {
    return std::unexpected(
        unreadable(path(name), text::format("{} must be {}", path(name), expected)));
  }

 private:
  const Json::object_t& map_;
  std::string base_;
};


}  // namespace

// Writes by hand the same members, in the same order and with the same omissions, as
// component_value, so write_card and to_ordered_json list members alike.
void append_component(std::string& out, const Component& component) {
  out += "{\"kind\":";
  append_json_string(out, kind_name(component));
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        // Each append_member begins with a comma, which is correct only because kind has been
        // written first.
        append_member(out, "id", std::string_view(c.id));
        if constexpr (std::is_same_v<T, TextField>) {
          append_member(out, "header", c.header);
          append_member(out, "label", std::string_view(c.label));
          append_member(out, "placeholder", c.placeholder);
          append_member(out, "multiline", c.multiline);
          append_member(out, "required", c.required);
          append_member(out, "value", c.value);
        } else if constexpr (std::is_same_v<T, Choice>) {
          append_member(out, "header", c.header);
          append_member(out, "label", std::string_view(c.label));
          append_member(out, "options", c.options);
          append_member(out, "allow_other", c.allow_other);
        } else {
          append_member(out, "to", c.to);
          append_member(out, "cc", c.cc);
          append_member(out, "subject", std::string_view(c.subject));
          append_member(out, "body", std::string_view(c.body));
        }
      },
      component);
  out.push_back('}');
}

void append_card(std::string& out, const Card& card) {
  out += "{\"catalogue_version\":";
  // The version is written as a bare decimal number.
  out += std::to_string(card.catalogue_version);
  out += ",\"components\":[";
  for (std::size_t i = 0; i < card.components.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_component(out, card.components[i]);
  }
  out += "],\"fallback\":";
  append_json_string(out, card.fallback);
  out.push_back('}');
}

std::string write_card(const Card& card) {
  std::string out;
  out.reserve(128);
  append_card(out, card);
  return out;
}

nlohmann::json to_json(const Card& card) { return card_value<nlohmann::json>(card); }
nlohmann::json to_json(const Component& component) {
  return component_value<nlohmann::json>(component);
}
nlohmann::ordered_json to_ordered_json(const Card& card) {
  return card_value<nlohmann::ordered_json>(card);
}

Result<Component> read_component(const Json& value, std::string_view path) {
  if (!value.is_object()) {
    return std::unexpected(unreadable(std::string(path), text::format("{} must be an object", path)));
  }
  // StoredObject borrows the map inside value; both live only within this call, so the reference
  // stays valid.
  StoredObject object(value.get_ref<const Json::object_t&>(), std::string(path));
  // kind is only checked for presence and type before id is read, so {"kind":"table"} without an
  // id reports id missing, not an unknown kind.
  const Json* kind = object.find("kind");
  if (kind == nullptr) return object.missing("kind");
  if (!kind->is_string()) return object.wrong("kind", "text");
  const auto& name = kind->get_ref<const std::string&>();
  BRAMBLE_UI_TRY(id, object.text("id"));
  if (name == "text_field") {
    BRAMBLE_UI_TRY(header, object.optional_text("header"));
    BRAMBLE_UI_TRY(label, object.text("label"));
    BRAMBLE_UI_TRY(placeholder, object.optional_text("placeholder"));
    // When absent, multiline reads as false and required as true.
    BRAMBLE_UI_TRY(multiline, object.flag("multiline", false));
    BRAMBLE_UI_TRY(required, object.flag("required", true));
    BRAMBLE_UI_TRY(initial, object.optional_text("value"));
    return TextField{std::move(id),     std::move(header), std::move(label), std::move(placeholder),
                     multiline,         required,          std::move(initial)};
  }
  if (name == "choice") {
    BRAMBLE_UI_TRY(header, object.optional_text("header"));
    BRAMBLE_UI_TRY(label, object.text("label"));
    BRAMBLE_UI_TRY(options, object.texts("options", true));
    // When absent, allow_other reads as true.
    BRAMBLE_UI_TRY(allow_other, object.flag("allow_other", true));
    return Choice{std::move(id), std::move(header), std::move(label), std::move(options),
                  allow_other};
  }
  if (name == "email_draft") {
    BRAMBLE_UI_TRY(to, object.texts("to", true));
    // to must be present, but a missing cc reads as an empty list.
    BRAMBLE_UI_TRY(cc, object.texts("cc", false));
    BRAMBLE_UI_TRY(subject, object.text("subject"));
    BRAMBLE_UI_TRY(body, object.text("body"));
    return EmailDraft{std::move(id), std::move(to), std::move(cc), std::move(subject),
                      std::move(body)};
  }
  // For kind "table" in the first component the message reads: components[0].kind "table" names no
  // component kind.
  return std::unexpected(unreadable(object.path("kind"),
                                    text::format("{} \"{}\" names no component kind",
                                                object.path("kind"), name)));
}

Result<Card> read_card_value(const Json& value) {
  if (!value.is_object()) return std::unexpected(unreadable("", "the card must be an object"));
  StoredObject object(value.get_ref<const Json::object_t&>(), "");
  const Json* version = object.find("catalogue_version");
  if (version == nullptr) return object.missing("catalogue_version");
  // Only whole numbers from 0 to 4294967295 fit: -1, 1.0 and 4294967296 are refused, so the
  // uint32_t conversion below keeps the value exactly.
  bool fits = (version->is_number_unsigned() &&
               version->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) ||
              (version->is_number_integer() && version->get<std::int64_t>() >= 0 &&
               version->get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max());
  if (!fits) return object.wrong("catalogue_version", "an unsigned 32-bit number");
  const Json* list = object.find("components");
  if (list == nullptr) return object.missing("components");
  if (!list->is_array()) return object.wrong("components", "a list");
  Card card;
  card.catalogue_version = version->get<std::uint32_t>();
  // Components are read in order and the first failure stops the read with its index; fallback is
  // read only afterwards, so a card with a bad component and no fallback reports the component.
  for (std::size_t i = 0; i < list->size(); ++i) {
    BRAMBLE_UI_TRY(component, read_component((*list)[i], text::format("components[{}]", i)));
    card.components.push_back(std::move(component));
  }
  BRAMBLE_UI_TRY(fallback, object.text("fallback"));
  card.fallback = std::move(fallback);
  return card;
}

// Strict parsing runs first, so duplicate members, excessive nesting and invalid JSON are refused
// before any field is read, and with their own error codes rather than "unreadable".
Result<Card> read_card(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return std::unexpected(value.error());
  return read_card_value(*value);
}

}  // namespace bramble::ui_components::card
