/*
 * Builds cards from components and checks each component the way the model's input is checked.
 * parse_component reads one component from a JSON object in a fixed order: its kind, then its
 * allowed members, its id, and then each text with its own length limit and trust screen. ask_user
 * runs it on the model's questions, where a header is required. Card::create converts C++
 * components back to JSON and runs them through the same checks. Both paths end in Card::stamp,
 * which refuses repeated ids, adds the catalogue version and the fallback text, and refuses cards
 * whose stored text is too large.
 */
#include "bramble/ui_components/card.hpp"

#include "text.hpp"

#include "bramble/ui_components/fallback.hpp"
#include "bramble/ui_components/fields.hpp"
#include "bramble/ui_components/placeholder.hpp"
#include "bramble/ui_components/stored_form.hpp"
#include "bramble/ui_components/trust.hpp"
#include "try.hpp"

namespace bramble::ui_components::card {
namespace {

using Json = nlohmann::json;
using fields::kNoLimit;
using trust::Approval;
using trust::Checks;

// Text limits count decoded characters, as fields::check_text does; the address, option and
// question limits count entries.
constexpr std::size_t kHeaderChars = 20;
constexpr std::size_t kLabelChars = 60;
constexpr std::size_t kPlaceholderChars = 80;
constexpr std::size_t kValueChars = 2000;
constexpr std::size_t kOptionChars = 60;
constexpr std::size_t kAddressChars = 320;
constexpr std::size_t kMaxAddresses = 20;
constexpr std::size_t kSubjectChars = 200;
constexpr std::size_t kBodyChars = 20000;
constexpr std::size_t kMinOptions = 2;
constexpr std::size_t kMaxOptions = 6;
constexpr std::size_t kMaxQuestions = 4;

// Headers and options get the long approval screen and labels and hints get the short one.
// Prefilled values are screened for links but not for words asking for secrets.
constexpr Checks kHeaderChecks{true, true, Approval::Long};
constexpr Checks kLabelChecks{true, true, Approval::Short};
constexpr Checks kValueChecks{false, true, Approval::Off};

std::unexpected<Error> refuse(std::string sentence) {
  return std::unexpected(refusal(std::move(sentence)));
}

// Joins kind names with ", " for the refusal sentences.
std::string join(const std::vector<std::string_view>& names) {
  std::string out;
  for (auto name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

std::string object_sentence(std::string_view path, const Json& value) {
  return text::format("{} must be an object, not {}; write it as {{\"kind\": …, \"id\": …, …}}",
                     path, fields::type_name(value));
}

// The members each kind may hold; object.only refuses any other member.
const std::vector<std::string_view> kTextFieldMembers{
    "kind", "id", "header", "label", "placeholder", "multiline", "required", "value"};
const std::vector<std::string_view> kChoiceMembers{"kind",  "id",      "header",
                                                    "label", "options", "allow_other"};
const std::vector<std::string_view> kEmailDraftMembers{"kind", "id",      "to",
                                                        "cc",   "subject", "body"};

// Reads the body of an e-mail: its placeholders must be well formed and the lines around them
// must not ask for secrets.
Result<void> check_body(std::string_view body, std::string_view path) {
  // A malformed placeholder is reported through Error::message with the body's path before the gap
  // screen runs.
  auto segments = placeholder::parse(body);
  if (!segments) return refuse(segments.error().message(path));
  return trust::check_gaps(body, *segments, path);
}

}  // namespace

// Maps the variant index to a kind name: 0 is text_field, 1 is choice, and any other index is
// email_draft, so the names follow the order of Component's alternatives.
std::string_view kind_name(const Component& component) {
  switch (component.index()) {
    case 0: return "text_field";
    case 1: return "choice";
    default: return "email_draft";
  }
}

// Every alternative has an id member; the reference points into the component itself.
const std::string& component_id(const Component& component) {
  return std::visit([](const auto& c) -> const std::string& { return c.id; }, component);
}

// The count is checked first, then each option in turn: its trust screen, then a byte-exact
// comparison with the options before it. Example: ["Yes", "No", "Yes"] is refused as options[2]
// repeating options[0].
Result<void> check_options(const std::vector<std::string>& options, std::string_view path) {
  std::size_t n = options.size();
  if (n < kMinOptions) {
    return refuse(text::format(
        "{} has {} options; a choice takes 2 to 6. Add options, or ask with a text_field instead.",
        path, n));
  }
  if (n > kMaxOptions) {
    return refuse(text::format(
        "{} has {} options; a choice takes 2 to 6. Keep the likeliest ones; the user can still "
        "type another answer.",
        path, n));
  }
  for (std::size_t i = 0; i < n; ++i) {
    BRAMBLE_UI_CHECK(trust::check(options[i], text::format("{}[{}]", path, i), kHeaderChecks));
    for (std::size_t j = 0; j < i; ++j) {
      if (options[j] == options[i]) {
        return refuse(text::format("{}[{}] repeats {}[{}] (\"{}\"); give each option once", path, i,
                                  path, j, fields::clip(options[i], 40)));
      }
    }
  }
  return {};
}

Result<void> check_subject(std::string_view subject, std::string_view path) {
  // Only a literal "[[" is refused; a single "[" or a "]]" on its own passes.
  if (subject.find("[[") != std::string_view::npos) {
    return refuse(text::format(
        "{} holds [[; placeholders go in the body only. Write the subject without one.", path));
  }
  return {};
}

Result<Component> parse_component(const Json& value, std::string_view path,
                                  const std::vector<std::string_view>& allowed_kinds,
                                  bool header_required) {
  if (!value.is_object()) return refuse(object_sentence(path, value));
  fields::Object object(value.get_ref<const Json::object_t&>(), std::string(path));

  std::string kinds = join(allowed_kinds);
  // get treats null as absent, so "kind": null is reported as missing.
  const Json* kind = object.get("kind");
  if (kind == nullptr) {
    return refuse(text::format("{}.kind is missing; set it to one of {}", path, kinds));
  }
  if (!kind->is_string()) {
    return refuse(text::format("{}.kind must be text naming one of {}, not {}", path, kinds,
                              fields::type_name(*kind)));
  }
  const auto& name = kind->get_ref<const std::string&>();
  bool allowed = false;
  for (auto candidate : allowed_kinds) allowed = allowed || candidate == name;
  if (!allowed) {
    return refuse(text::format("{}.kind \"{}\" is not a component here; use one of {}", path,
                              fields::clip(name, 40), kinds));
  }

  // name is one of allowed_kinds by now, so any name other than text_field or choice is
  // email_draft.
  const auto& members = name == "text_field" ? kTextFieldMembers
                        : name == "choice"   ? kChoiceMembers
                                             : kEmailDraftMembers;
  BRAMBLE_UI_CHECK(object.only(members, name));

  // The id is read without a length limit; check_id then allows only 1 to 40 ASCII letters,
  // digits, _ and -.
  BRAMBLE_UI_TRY(id, object.required_text("id", kNoLimit, false));
  BRAMBLE_UI_CHECK(fields::check_id(id, object.path("id")));

  if (name == "email_draft") {
    // "to" must be present, though [] is accepted for no recipients; "cc" may be left out and then
    // reads as an empty list.
    if (object.get("to") == nullptr) {
      return refuse(text::format("{}.to is missing; list the recipients, or [] for none", path));
    }
    // The body is read and checked before the subject and recipients, so body errors are reported
    // first. Only the body may span lines.
    BRAMBLE_UI_TRY(body, object.required_text("body", kBodyChars, true));
    BRAMBLE_UI_CHECK(check_body(body, object.path("body")));
    BRAMBLE_UI_TRY(subject, object.required_text("subject", kSubjectChars, false));
    BRAMBLE_UI_CHECK(check_subject(subject, object.path("subject")));
    BRAMBLE_UI_TRY(to, object.texts("to", kMaxAddresses, kAddressChars, false));
    BRAMBLE_UI_TRY(cc, object.texts("cc", kMaxAddresses, kAddressChars, false));
    return EmailDraft{std::move(id), std::move(to), std::move(cc), std::move(subject),
                      std::move(body)};
  }

  std::optional<std::string> header;
  // Questions from ask_user must carry a header; components passed to Card::create may leave it
  // out.
  if (header_required) {
    BRAMBLE_UI_TRY(required_header, object.required_text("header", kHeaderChars, false));
    header = std::move(required_header);
  } else {
    BRAMBLE_UI_TRY(optional_header, object.text("header", kHeaderChars, false));
    header = std::move(optional_header);
  }
  if (header) BRAMBLE_UI_CHECK(trust::check(*header, object.path("header"), kHeaderChecks));

  if (name == "choice") {
    BRAMBLE_UI_TRY(label, object.required_text("label", kLabelChars, false));
    BRAMBLE_UI_CHECK(trust::check(label, object.path("label"), kLabelChecks));
    BRAMBLE_UI_TRY(options, object.texts("options", kNoLimit, kOptionChars, false));
    BRAMBLE_UI_CHECK(check_options(options, object.path("options")));
    BRAMBLE_UI_TRY(allow_other, object.flag("allow_other"));
    // allow_other defaults to true when it is missing or null.
    return Choice{std::move(id), std::move(header), std::move(label), std::move(options),
                  allow_other.value_or(true)};
  }

  // multiline is read before the value because it decides whether the value may hold line breaks;
  // the label and placeholder must stay on one line.
  BRAMBLE_UI_TRY(multiline, object.flag("multiline"));
  bool several_lines = multiline.value_or(false);
  BRAMBLE_UI_TRY(label, object.required_text("label", kLabelChars, false));
  BRAMBLE_UI_CHECK(trust::check(label, object.path("label"), kLabelChecks));
  BRAMBLE_UI_TRY(hint, object.text("placeholder", kPlaceholderChars, false));
  if (hint) BRAMBLE_UI_CHECK(trust::check(*hint, object.path("placeholder"), kLabelChecks));
  BRAMBLE_UI_TRY(initial, object.text("value", kValueChars, several_lines));
  if (initial) BRAMBLE_UI_CHECK(trust::check(*initial, object.path("value"), kValueChecks));
  BRAMBLE_UI_TRY(required, object.flag("required"));
  // required defaults to true.
  return TextField{std::move(id),   std::move(header), std::move(label),
                   std::move(hint), several_lines,     required.value_or(true),
                   std::move(initial)};
}

// Repeated ids are reported at the later index. list_name makes the path match the caller's input,
// for example "questions[2].id".
Result<Card> Card::stamp(std::vector<Component> components, std::string_view list_name) {
  for (std::size_t i = 0; i < components.size(); ++i) {
    const auto& id = component_id(components[i]);
    for (std::size_t j = 0; j < i; ++j) {
      if (component_id(components[j]) == id) {
        return refuse(text::format(
            "{}[{}].id \"{}\" is already the id of {}[{}]; give each one its own id", list_name, i,
            id, list_name, j));
      }
    }
  }
  Card card;
  card.catalogue_version = kCatalogueVersion;
  // The fallback is set before the size is measured, so its text counts toward kMaxCardBytes.
  card.fallback = fallback::write(components);
  card.components = std::move(components);
  std::size_t bytes = write_card(card).size();
  if (bytes > kMaxCardBytes) {
    return refuse(text::format(
        "this card is {} bytes once stored; a card holds at most 65536. Shorten the longest "
        "fields.",
        bytes));
  }
  return card;
}

// Components that are already typed are turned back into JSON so they meet the same limits and
// screens as the model's input. The parsed copies are thrown away and the given components are
// stamped.
Result<Card> Card::create(std::vector<Component> components) {
  if (components.empty()) return refuse("a card needs at least one component");
  static const std::vector<std::string_view> kAllKinds{"text_field", "choice", "email_draft"};
  for (std::size_t i = 0; i < components.size(); ++i) {
    BRAMBLE_UI_CHECK(parse_component(to_json(components[i]), text::format("components[{}]", i),
                                     kAllKinds, false));
  }
  return stamp(std::move(components), "components");
}

Result<Card> ask_user(const Json& arguments) {
  if (!arguments.is_object()) return refuse(object_sentence("arguments", arguments));
  fields::Object object(arguments.get_ref<const Json::object_t&>(), "arguments");
  BRAMBLE_UI_CHECK(object.only({"questions"}, "ask_user"));
  // present_list gives nullptr for a missing or null member, and this is reported as missing.
  BRAMBLE_UI_TRY(questions, object.present_list("questions"));
  if (questions == nullptr) return refuse("questions is missing; pass 1 to 4 questions");
  std::size_t n = questions->size();
  if (n < 1 || n > kMaxQuestions) {
    return refuse(text::format(
        "questions has {}; ask_user takes 1 to 4. Ask only what you cannot find or reasonably "
        "assume.",
        n));
  }
  static const std::vector<std::string_view> kQuestionKinds{"text_field", "choice"};
  std::vector<Component> components;
  for (std::size_t i = 0; i < n; ++i) {
    BRAMBLE_UI_TRY(component, parse_component((*questions)[i], text::format("questions[{}]", i),
                                              kQuestionKinds, true));
    components.push_back(std::move(component));
  }
  return Card::stamp(std::move(components), "questions");
}

// Checks an edited subject and body on their own, with the bare paths "subject" and "body"; the
// subject is checked only when one is given.
Result<void> email_text(const std::optional<std::string>& subject, std::string_view body) {
  if (subject) {
    BRAMBLE_UI_CHECK(fields::check_text(*subject, "subject", kSubjectChars, false));
    BRAMBLE_UI_CHECK(check_subject(*subject, "subject"));
  }
  BRAMBLE_UI_CHECK(fields::check_text(body, "body", kBodyChars, true));
  return check_body(body, "body");
}

}  // namespace bramble::ui_components::card
