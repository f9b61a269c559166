/*
 * Builds the JSON Schema for an ask_user request: an object whose only allowed member, questions,
 * holds one to four question objects. A question may use any text-field or choice member, must
 * give kind, id, header and label, and may give nothing else.
 */
#include "bramble/ui_components/schema.hpp"

#include <string>
#include <vector>

namespace bramble::ui_components::schema {
namespace {

using Json = nlohmann::json;

Json text(int max) { return Json{{"type", "string"}, {"minLength", 1}, {"maxLength", max}}; }

Json flag() { return Json{{"type", "boolean"}}; }

Json kind(const std::vector<std::string>& values) {
  return Json{{"type", "string"}, {"enum", values}};
}

// additionalProperties false makes every member not listed in properties invalid.
Json object(Json properties, const std::vector<std::string>& required) {
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", required},
              {"additionalProperties", false}};
}

// The character limits match those the card builder applies.
Json text_field_properties() {
  return Json{{"kind", kind({"text_field"})}, {"id", text(40)},         {"header", text(20)},
              {"label", text(60)},            {"placeholder", text(80)}, {"multiline", flag()},
              {"required", flag()},           {"value", text(2000)}};
}

Json choice_properties() {
  return Json{{"kind", kind({"choice"})},
              {"id", text(40)},
              {"header", text(20)},
              {"label", text(60)},
              {"options", Json{{"type", "array"}, {"minItems", 2}, {"maxItems", 6}, {"items", text(60)}}},
              {"allow_other", flag()}};
}

}  // namespace

// Text-field members are copied first and only missing choice members are added, so shared ones
// such as id and label keep the text-field limits; kind is then replaced by an enum that admits
// both kinds.
Json ask_user() {
  Json properties = text_field_properties();
  const Json choice = choice_properties();
  for (const auto& [name, property] : choice.items()) {
    if (!properties.contains(name)) properties[name] = property;
  }
  properties["kind"] = kind({"text_field", "choice"});
  Json question = object(std::move(properties), {"kind", "id", "header", "label"});
  Json questions{{"type", "array"}, {"minItems", 1}, {"maxItems", 4}, {"items", std::move(question)}};
  return object(Json{{"questions", std::move(questions)}}, {"questions"});
}

}  // namespace bramble::ui_components::schema
