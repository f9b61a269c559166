#pragma once
// The card: what the user sees when the model asks questions, or when a mail action waits for
// approval with its e-mail draft. Cards are built and checked only here; stored cards are read
// back without checks (stored_form.hpp).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bramble/ui_components/error.hpp"

namespace bramble::ui_components::card {

// A box in which the user types an answer.
struct TextField {
  std::string id;
  std::optional<std::string> header;
  std::string label;
  std::optional<std::string> placeholder;
  bool multiline = false;
  bool required = true;
  std::optional<std::string> value;  // text the box starts with
  bool operator==(const TextField&) const = default;
};

// A question with a few offered answers.
struct Choice {
  std::string id;
  std::optional<std::string> header;
  std::string label;
  std::vector<std::string> options;
  bool allow_other = true;  // the user may type an answer of their own
  bool operator==(const Choice&) const = default;
};

// An e-mail the user reviews before it is drafted or sent. It has no answer.
struct EmailDraft {
  std::string id;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::string subject;
  std::string body;
  bool operator==(const EmailDraft&) const = default;
};

// Tagged by "kind" in JSON, in this order: "text_field", "choice", "email_draft".
using Component = std::variant<TextField, Choice, EmailDraft>;

std::string_view kind_name(const Component& component);
const std::string& component_id(const Component& component);

// The component catalogue version of every card this version builds.
inline constexpr std::uint32_t kCatalogueVersion = 1;
// The most bytes a card takes in its stored (compact JSON) form.
inline constexpr std::size_t kMaxCardBytes = 65536;

struct Card {
  std::uint32_t catalogue_version = kCatalogueVersion;
  std::vector<Component> components;  // in display order
  std::string fallback;               // the whole card as plain text

  // A card of components that the program assembled itself (the mail approval's draft): each
  // is checked as if the model had written it, then the card is stamped.
  static Result<Card> create(std::vector<Component> components);
  // The one maker of checked cards: refuses repeated ids, writes the fallback text and refuses
  // a card too large to store. `list_name` ("questions", "components") names the ids' list.
  static Result<Card> stamp(std::vector<Component> components, std::string_view list_name);

  bool operator==(const Card&) const = default;
};

// The card of the model's ask_user arguments (1 to 4 questions), or the refusal for the model.
Result<Card> ask_user(const nlohmann::json& arguments);

// Reads and checks one component from JSON written by the model, at `path` ("questions[0]").
Result<Component> parse_component(const nlohmann::json& value, std::string_view path,
                                  const std::vector<std::string_view>& allowed_kinds,
                                  bool header_required);

// Checks a choice's options; `path` is that of the options member.
Result<void> check_options(const std::vector<std::string>& options, std::string_view path);

// Refuses a subject that holds a placeholder.
Result<void> check_subject(std::string_view subject, std::string_view path);

// Checks the subject (when given) and body of an e-mail the model composes or replies with.
Result<void> email_text(const std::optional<std::string>& subject, std::string_view body);

}  // namespace bramble::ui_components::card
