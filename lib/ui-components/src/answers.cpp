/*
 * Checks a user's reply against the questions of an ask_user card and turns the result into
 * Answers. The same Answers can be rendered for the model, written in the stored form and read
 * back from it. check_answers works in two steps: it matches each reply item to a question slot by
 * id, then it fills or refuses the questions left without an answer. The stored writer and the two
 * JSON builders put members in one order: "answers" then "skipped_all", and "id", "value",
 * "skipped" within each item. read_answers_value checks only the shape of the stored form and
 * never compares it with a card.
 */
#include "bramble/ui_components/answers.hpp"

#include "text.hpp"

#include "bramble/core/json_text.hpp"
#include "bramble/ui_components/fields.hpp"
#include "bramble/ui_components/strict_json.hpp"
#include "text.hpp"
#include "try.hpp"

namespace bramble::ui_components::answers {
namespace {

using Json = nlohmann::json;
using card::Card;
using card::Choice;
using card::Component;
using card::TextField;

// What the model is given instead of a value for any answer that is skipped or has no value.
constexpr std::string_view kSkippedForModel = "skipped: continue with a placeholder";

std::unexpected<Error> refuse(std::string sentence) {
  return std::unexpected(refusal(std::move(sentence)));
}

std::string object_sentence(std::string_view path, const Json& value) {
  return text::format("{} must be an object, not {}; write it as {{\"kind\": …, \"id\": …, …}}",
                     path, fields::type_name(value));
}

// Every component except an email draft is a question that gets an answer slot.
bool is_question(const Component& component) {
  return !std::holds_alternative<card::EmailDraft>(component);
}

// Pairs a question on the card with the answer read for it; answer stays empty until an item with
// that id is read, and a second item with the same id is refused.
struct Slot {
  const Component* question;
  std::optional<Answer> answer;
};

// Stored-form errors carry the code "unreadable" and the path of the offending member.
Error unreadable(std::string path, std::string message) {
  return Error{"unreadable", std::move(message), std::move(path)};
}

// Unlike fields::Object::get, a member holding null is still found, so the stored reader can tell
// null from a wrong type.
const Json* find(const Json::object_t& map, std::string_view name) {
  auto found = map.find(name);
  return found == map.end() ? nullptr : &found->second;
}

}  // namespace

Result<Answers> check_answers(const Card& card, const Json& reply) {
  if (!reply.is_object()) return refuse(object_sentence("answers", reply));
  fields::Object object(reply.get_ref<const Json::object_t&>(), "answers");
  // Any member besides "answers" and "skipped_all" is refused before anything else is read.
  BRAMBLE_UI_CHECK(object.only({"answers", "skipped_all"}, "an answer set"));
  BRAMBLE_UI_TRY(skipped_all_flag, object.flag("skipped_all"));
  // flag treats a missing or null member alike, so both mean false here.
  bool skipped_all = skipped_all_flag.value_or(false);
  // A null "answers" is treated like a missing one, which gives an empty list.
  const Json* items = object.get("answers");
  if (items != nullptr && !items->is_array()) {
    return refuse(text::format("answers must be a list, not {}", fields::type_name(*items)));
  }

  // Slots follow card order, and the result keeps that order whatever order the reply uses.
  std::vector<Slot> slots;
  for (const auto& component : card.components) {
    if (is_question(component)) slots.push_back(Slot{&component, std::nullopt});
  }

  std::size_t count = items == nullptr ? 0 : items->size();
  for (std::size_t i = 0; i < count; ++i) {
    const Json& item = (*items)[i];
    auto path = text::format("answers[{}]", i);
    if (!item.is_object()) return refuse(object_sentence(path, item));
    fields::Object entry(item.get_ref<const Json::object_t&>(), path);
    BRAMBLE_UI_CHECK(entry.only({"id", "value", "skipped"}, "an answer"));
    // The id only has to be non-blank text; it is matched against the card's ids below rather than
    // checked with check_id.
    BRAMBLE_UI_TRY(id, entry.required_text("id", fields::kNoLimit, true));

    // Takes the first question whose id matches, so a question can only take the first reply item
    // that names it.
    Slot* slot = nullptr;
    for (auto& candidate : slots) {
      if (card::component_id(*candidate.question) == id) {
        slot = &candidate;
        break;
      }
    }
    if (slot == nullptr) {
      return refuse(text::format("{}.id \"{}\" is not a question on this card", path,
                                fields::clip(id, 40)));
    }
    if (slot->answer) {
      return refuse(text::format("{}.id \"{}\" is answered twice", path, fields::clip(id, 40)));
    }

    // Under skipped_all every listed answer counts as skipped and its own "skipped" member is not
    // read, not even for its type.
    bool skipped = true;
    if (!skipped_all) {
      BRAMBLE_UI_TRY(skipped_flag, entry.flag("skipped"));
      skipped = skipped_flag.value_or(false);
    }

    std::optional<std::string> value;
    if (const Json* given = entry.get("value")) {
      if (!given->is_string()) {
        return refuse(text::format("{}.value must be text or null, not {}", path,
                                  fields::type_name(*given)));
      }
      const auto& string = given->get_ref<const std::string&>();
      // A blank value counts as no value; a non-blank one is kept untrimmed.
      if (!text::is_blank(string)) value = string;
    }
    // This also refuses any non-blank value sent together with skipped_all.
    if (skipped && value) return refuse(text::format("{} is skipped but has a value", path));
    if (value) {
      std::size_t chars = text::count_chars(*value);
      if (chars > kMaxValueChars) {
        return refuse(text::format("{}.value has {} characters; an answer takes at most 4000", path,
                                  chars));
      }
      const auto* choice = std::get_if<Choice>(slot->question);
      // Without allow_other the value must match an option byte for byte, so "yes" does not match
      // the option "Yes"; with allow_other any text passes.
      if (choice != nullptr && !choice->allow_other) {
        bool offered = false;
        for (const auto& option : choice->options) offered = offered || option == *value;
        if (!offered) {
          return refuse(text::format("{}.value \"{}\" is not one of the options of \"{}\"", path,
                                    fields::clip(*value, 40), choice->id));
        }
      }
    }
    slot->answer = Answer{std::move(id), std::move(value), skipped};
  }

  Answers result;
  result.skipped_all = skipped_all;
  // First pass: with skipped_all, unanswered questions get a skipped answer; without it, the first
  // unanswered question in card order is refused.
  for (auto& slot : slots) {
    const auto& question_id = card::component_id(*slot.question);
    if (!slot.answer) {
      if (!skipped_all) return refuse(text::format("\"{}\" has no answer", question_id));
      slot.answer = Answer{question_id, std::nullopt, true};
    }
  }
  // Second pass: only a text field with required set to false may end with neither value nor skip.
  // Example: a required field answered with value "  " and skipped false has no value and is
  // refused.
  for (auto& slot : slots) {
    const Answer& answer = *slot.answer;
    const auto* field = std::get_if<TextField>(slot.question);
    bool must_answer = field == nullptr || field->required;
    if (must_answer && !answer.value && !answer.skipped) {
      return refuse(text::format("\"{}\" is required; answer it or skip it",
                                card::component_id(*slot.question)));
    }
    result.answers.push_back(answer);
  }
  return result;
}

// Looks each answer's question up by id to add its header and label. An id that is not on the
// card, which can happen with answers read from storage, gets a null header and an empty question.
Json Answers::for_model(const Card& card) const {
  Json list = Json::array();
  for (const auto& answer : answers) {
    const Component* question = nullptr;
    for (const auto& component : card.components) {
      if (card::component_id(component) == answer.id) {
        question = &component;
        break;
      }
    }
    Json header = nullptr;
    std::string label;
    if (question != nullptr) {
      std::visit(
          [&](const auto& c) {
            // Email drafts have no header or label, so an answer pointing at one keeps the null
            // header and empty question.
            if constexpr (!std::is_same_v<std::decay_t<decltype(c)>, card::EmailDraft>) {
              if (c.header) header = *c.header;
              label = c.label;
            }
          },
          *question);
    }
    bool open = answer.skipped || !answer.value;
    list.push_back(Json{{"id", answer.id},
                        {"header", std::move(header)},
                        {"question", std::move(label)},
                        {"answer", open ? std::string(kSkippedForModel) : *answer.value}});
  }
  // nlohmann::json orders members by name, so this value does not keep the stored member order.
  return Json{{"answers", std::move(list)}, {"skipped_all", skipped_all}};
}

// Writes the stored text by hand with no spaces. An absent value is written as null, and the
// strings are escaped by core::append_json_string.
void append_answers(std::string& out, const Answers& answers) {
  out += "{\"answers\":[";
  for (std::size_t i = 0; i < answers.answers.size(); ++i) {
    const Answer& answer = answers.answers[i];
    if (i > 0) out.push_back(',');
    out += "{\"id\":";
    core::append_json_string(out, answer.id);
    out += ",\"value\":";
    if (answer.value) {
      core::append_json_string(out, *answer.value);
    } else {
      out += "null";
    }
    out += answer.skipped ? ",\"skipped\":true}" : ",\"skipped\":false}";
  }
  out += answers.skipped_all ? "],\"skipped_all\":true}" : "],\"skipped_all\":false}";
}

std::string write_answers(const Answers& answers) {
  std::string out;
  append_answers(out, answers);
  return out;
}

namespace {

// One builder for both free JSON value types, members inserted in stored order.
template <typename J>
J answers_value(const Answers& answers) {
  J list = J::array();
  for (const auto& answer : answers.answers) {
    J item = J::object();
    item["id"] = answer.id;
    item["value"] = answer.value ? J(*answer.value) : J(nullptr);
    item["skipped"] = answer.skipped;
    list.push_back(std::move(item));
  }
  // With ordered_json, insertion order gives the stored member order; with nlohmann::json the
  // object sorts the members by name.
  J out = J::object();
  out["answers"] = std::move(list);
  out["skipped_all"] = answers.skipped_all;
  return out;
}

}  // namespace

Json to_json(const Answers& answers) { return answers_value<Json>(answers); }

nlohmann::ordered_json to_ordered_json(const Answers& answers) {
  return answers_value<nlohmann::ordered_json>(answers);
}

// Reads only the stored shape. Unknown members are ignored, ids are not checked against a card and
// no limits are applied. A missing or null value both read as no value.
Result<Answers> read_answers_value(const Json& value) {
  // An empty path stands for the whole value.
  if (!value.is_object()) return std::unexpected(unreadable("", "the answers must be an object"));
  const auto& map = value.get_ref<const Json::object_t&>();
  const Json* list = find(map, "answers");
  if (list == nullptr) return std::unexpected(unreadable("answers", "answers is missing"));
  if (!list->is_array()) return std::unexpected(unreadable("answers", "answers must be a list"));
  const Json* skipped_all = find(map, "skipped_all");
  if (skipped_all == nullptr) {
    return std::unexpected(unreadable("skipped_all", "skipped_all is missing"));
  }
  if (!skipped_all->is_boolean()) {
    return std::unexpected(unreadable("skipped_all", "skipped_all must be true or false"));
  }
  Answers result;
  result.skipped_all = skipped_all->get<bool>();
  for (std::size_t i = 0; i < list->size(); ++i) {
    const Json& item = (*list)[i];
    auto path = text::format("answers[{}]", i);
    if (!item.is_object()) {
      return std::unexpected(unreadable(path, text::format("{} must be an object", path)));
    }
    const auto& entry = item.get_ref<const Json::object_t&>();
    const Json* id = find(entry, "id");
    if (id == nullptr || !id->is_string()) {
      return std::unexpected(unreadable(path + ".id", text::format("{}.id must be text", path)));
    }
    const Json* given = find(entry, "value");
    if (given != nullptr && !given->is_null() && !given->is_string()) {
      return std::unexpected(
          unreadable(path + ".value", text::format("{}.value must be text or null", path)));
    }
    const Json* skipped = find(entry, "skipped");
    if (skipped == nullptr || !skipped->is_boolean()) {
      return std::unexpected(
          unreadable(path + ".skipped", text::format("{}.skipped must be true or false", path)));
    }
    Answer answer;
    answer.id = id->get<std::string>();
    if (given != nullptr && given->is_string()) answer.value = given->get<std::string>();
    answer.skipped = skipped->get<bool>();
    result.answers.push_back(std::move(answer));
  }
  return result;
}

// parse_strict refuses repeated members and deep nesting; its error is passed on unchanged.
Result<Answers> read_answers(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return std::unexpected(value.error());
  return read_answers_value(*value);
}

}  // namespace bramble::ui_components::answers
