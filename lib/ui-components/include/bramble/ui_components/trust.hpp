#pragma once
// Screens the model's card text so that a card cannot be turned into a phishing form: no
// disguised letters, no requests for secrets, no links and no wording of the approval card.
// A text either passes or is refused; nothing is repaired.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bramble/ui_components/error.hpp"
#include "bramble/ui_components/placeholder.hpp"

namespace bramble::ui_components::letters {

// The Latin letter a Greek or Cyrillic look-alike stands for, or nothing.
std::optional<char32_t> lookalike(char32_t c);

// The text in the form in which words and links are looked for: fillers and variation selectors
// dropped, full-width forms made ASCII, look-alikes made Latin when asked, then lower-cased.
std::u32string fold_with(std::string_view text, bool lookalikes);

// Refuses styled letters (mathematical, small capitals) and blank Hangul fillers.
Result<void> check_letters(std::string_view text, std::string_view path);

}  // namespace bramble::ui_components::letters

namespace bramble::ui_components::trust {

enum class Approval { Off, Short, Long };

struct Checks {
  bool words = true;  // screen for requests of secrets
  bool links = true;  // screen for links
  Approval approval = Approval::Off;
};

// Screens one text field; the path names it in the refusal.
Result<void> check(std::string_view text, std::string_view path, Checks checks);

// Screens the placeholders of a text and the lines that hold them; `segments` is the text's
// placeholder parse.
Result<void> check_gaps(std::string_view text, const std::vector<placeholder::Segment>& segments,
                        std::string_view path);

// The kind of secret the text asks for ("a bank login", "a password", "a one-time code",
// "a PIN", "a card number"), or nothing.
std::optional<std::string> asks_for_secret(std::string_view text);

// The maximal runs of alphanumeric characters of a folded text, as UTF-8.
std::vector<std::string> split_words(std::u32string_view folded);
// The words of the text folded without look-alikes.
std::vector<std::string> words(std::string_view text);
// The first word that mixes Latin letters with Greek or Cyrillic ones, clipped to 40 characters.
std::optional<std::string> mixed_script(std::string_view text);
// The link the text holds, lower-cased and clipped to 40 characters, or nothing.
std::optional<std::string> find_link(std::string_view text);
// The approval wording the text uses at the given level, or nothing.
std::optional<std::string> approval_wording(std::string_view text, Approval level);

}  // namespace bramble::ui_components::trust
