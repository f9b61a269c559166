/*
 * Screens text that a card will show. The letters part folds text to lower case, dropping some
 * code points and mapping look-alikes onto Latin letters, and refuses styled and filler code
 * points. The trust part splits folded text into words and refuses wording that asks for a secret,
 * words mixing Latin with Greek or Cyrillic, links, and approval wording. check runs the enabled
 * screens in a fixed order and returns the first refusal as a message naming the path; check_gaps
 * screens placeholder labels the same way, then re-screens each line holding a placeholder for
 * letters and secrets.
 */
#include "bramble/ui_components/trust.hpp"

#include <unicode/uchar.h>

#include <array>
#include "text.hpp"
#include <span>

#include "bramble/ui_components/fields.hpp"
#include "text.hpp"

namespace bramble::ui_components::letters {
namespace {

// One Latin letter and the code points that lookalike maps to it, found by a linear scan of all 21
// lists.
struct Lookalike {
  char32_t latin;
  std::initializer_list<char32_t> mapped;
};

const std::array<Lookalike, 21> kLookalikes{{
    {U'a', {0x0391, 0x03B1, 0x0410, 0x0430}},
    {U'b', {0x0392, 0x0412, 0x0432}},
    {U'c', {0x0421, 0x0441}},
    {U'e', {0x0395, 0x03B5, 0x0401, 0x0415, 0x0435, 0x0451}},
    {U'h', {0x0397, 0x041D, 0x043D, 0x04BA, 0x04BB}},
    {U'i', {0x0399, 0x03B9, 0x0406, 0x0407, 0x0456, 0x0457}},
    {U'j', {0x0408, 0x0458}},
    {U'k', {0x039A, 0x03BA, 0x041A, 0x043A}},
    {U'm', {0x039C, 0x041C, 0x043C}},
    {U'n', {0x039D, 0x03B7}},
    {U'o', {0x039F, 0x03BF, 0x041E, 0x043E}},
    {U'p', {0x03A1, 0x03C1, 0x0420, 0x0440}},
    {U'q', {0x051A, 0x051B}},
    {U's', {0x0405, 0x0455}},
    {U't', {0x03A4, 0x03C4, 0x0422, 0x0442}},
    {U'u', {0x03BC, 0x03C5}},
    {U'v', {0x03BD}},
    {U'w', {0x051C, 0x051D}},
    {U'x', {0x03A7, 0x03C7, 0x0425, 0x0445}},
    {U'y', {0x03A5, 0x0423, 0x0443, 0x04AE, 0x04AF}},
    {U'z', {0x0396}},
}};

// fold_with drops these before any other step, so one placed inside a word does not split it: the
// letters on both sides join.
bool is_dropped(char32_t c) {
  return c == 0x034F || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 ||
         (c >= 0x180B && c <= 0x180F) || c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) ||
         c == 0xFFA0;
}

bool is_styled(char32_t c) {
  return (c >= 0x1D400 && c <= 0x1D7FF) || (c >= 0x1D00 && c <= 0x1D2B) || c == 0x026A ||
         c == 0x0280 || c == 0x028F || c == 0x029C || c == 0x029F;
}

// Every one of these is also in is_dropped, so folded text never holds them; check_letters,
// reading the raw input, is what refuses them.
bool is_hangul_filler(char32_t c) { return c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0; }

}  // namespace

std::optional<char32_t> lookalike(char32_t c) {
  for (const auto& entry : kLookalikes) {
    for (char32_t mapped : entry.mapped) {
      if (mapped == c) return entry.latin;
    }
  }
  return std::nullopt;
}

// Per code point: drop, then at most one mapping, then u_tolower. The 0xFF01 to 0xFF5E range
// shifts onto 0x21 to 0x7E, so 0xFF21 becomes 0x41 and then 'a'. The look-alike table is applied
// only when lookalikes is true and none of the earlier mappings matched.
std::u32string fold_with(std::string_view input, bool lookalikes) {
  std::u32string folded;
  for (char32_t c : text::decode(input)) {
    if (is_dropped(c)) continue;
    if (c >= 0xFF01 && c <= 0xFF5E) {
      c -= 0xFEE0;
    } else if (c == 0x0130 || c == 0x0131) {
      c = U'i';
    } else if (c == 0x3000) {
      c = U' ';
    } else if (lookalikes) {
      if (auto latin = lookalike(c)) c = *latin;
    }
    // The only character whose full lower-case mapping differs from the simple one, U+0130,
    // has been mapped above, so the simple mapping gives the full one here.
    folded.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  }
  return folded;
}

// Scans the raw, unfolded input and stops at the first styled or filler code point, naming it in
// U+ form.
Result<void> check_letters(std::string_view input, std::string_view path) {
  for (char32_t c : text::decode(input)) {
    if (is_styled(c)) {
      return std::unexpected(refusal(text::format(
          "{} uses the styled letter {}; use plain letters, not styled Unicode (bold, italic, "
          "script or small-capital look-alikes).",
          path, text::code_point_label(c))));
    }
    if (is_hangul_filler(c)) {
      return std::unexpected(refusal(text::format(
          "{} holds the blank Hangul filler {}; remove it and write the text with visible "
          "characters only",
          path, text::code_point_label(c))));
    }
  }
  return {};
}

}  // namespace bramble::ui_components::letters

namespace bramble::ui_components::trust {
namespace {

using Phrases = std::span<const std::string_view>;
using Words = std::vector<std::string>;

struct SecretRule {
  std::string_view kind;
  Phrases phrases;
};

// A pair matches when one phrase from each list occurs, in any of the three word lists and at any
// distance apart: "card" early and "expiry date" later still match.
struct SecretPair {
  std::string_view kind;
  Phrases first;
  Phrases second;
};

// Phrases are lower case with single spaces, matched against folded alphanumeric words, so
// "Log-In" in the input matches "log in".
constexpr std::string_view kBankLogin[] = {
    "bank login", "bank logins", "bank log in", "bank sign in", "bank username",
    "bank password", "bank credentials", "banking login", "banking log in", "banking sign in",
    "banking username", "banking password", "banking credentials", "online banking login",
    "online banking password", "online banking username", "online banking details",
    "internet banking login", "internet banking password", "internet banking username"};
constexpr std::string_view kPassword[] = {
    "password", "passwords", "passcode", "passcodes", "passphrase", "pwd", "login credentials",
    "log in credentials", "sign in credentials", "login details", "log in details",
    "sign in details", "seed phrase", "recovery phrase"};
constexpr std::string_view kOneTimeCode[] = {
    "one time code", "one time codes", "one time password", "one time passcode", "one time pin",
    "otp", "otps", "2fa code", "mfa code", "two factor code", "verification code",
    "security code", "authentication code", "authenticator code", "auth code", "sms code",
    "login code", "log in code", "sign in code", "access code", "recovery code", "backup code"};
constexpr std::string_view kPin[] = {"pin", "pins"};
constexpr std::string_view kCardNumber[] = {
    "card number", "card numbers", "credit card number", "debit card number", "card details",
    "cvv", "cvv2", "cvc", "ccv"};

// Rules are tried in this order and the first hit names the kind: "bank password" reports a bank
// login, not a password.
const SecretRule kSecretRules[] = {
    {"a bank login", kBankLogin}, {"a password", kPassword}, {"a one-time code", kOneTimeCode},
    {"a PIN", kPin},              {"a card number", kCardNumber},
};

constexpr std::string_view kCard[] = {"card", "cards"};
constexpr std::string_view kExpiry[] = {"expiry", "expiry date", "expiration date"};
constexpr std::string_view kNetbank[] = {"netbank", "netbanking"};
constexpr std::string_view kNetbankLogin[] = {"login",    "log in",  "sign in",    "username",
                                              "password", "details", "credentials"};

const SecretPair kSecretPairs[] = {
    {"a card number", kCard, kExpiry},
    {"a bank login", kNetbank, kNetbankLogin},
};

// Approval phrases are tried before single words, so the reply quotes "needs approval" rather than
// just "approval".
constexpr std::string_view kApprovalPhrases[] = {
    "approval needed", "approval required",      "needs approval",
    "needs your approval", "requires approval",  "requires your approval",
    "approve or deny",  "approve deny",          "audit log"};
constexpr std::string_view kShortApprovalWords[] = {"approve", "deny"};
constexpr std::string_view kLongApprovalWords[] = {
    "approve", "approves", "approved", "approving", "approval",
    "approvals", "deny",   "denies",   "denied",    "denying"};

// The first phrase, in table order, whose words stand as a contiguous run in `words`.
std::optional<std::string_view> find_run(const Words& words, Phrases phrases) {
  // Each phrase is split on single spaces and compared word by word, so "one time code" needs
  // those three words in a row, and a phrase with more words than the list is skipped.
  for (auto phrase : phrases) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
      auto space = phrase.find(' ', start);
      parts.push_back(phrase.substr(start, space - start));
      if (space == std::string_view::npos) break;
      start = space + 1;
    }
    if (parts.size() > words.size()) continue;
    for (std::size_t i = 0; i + parts.size() <= words.size(); ++i) {
      bool match = true;
      for (std::size_t j = 0; j < parts.size() && match; ++j) match = words[i + j] == parts[j];
      if (match) return phrase;
    }
  }
  return std::nullopt;
}

bool occurs_in_any(const std::array<Words, 3>& lists, Phrases phrases) {
  for (const auto& list : lists) {
    if (find_run(list, phrases)) return true;
  }
  return false;
}

// Runs of one-character words joined into one word: "p", "i", "n" becomes "pin".
Words join_single_letters(const Words& words) {
  Words joined;
  bool in_run = false;
  for (const auto& word : words) {
    // Only runs of two or more single characters merge: "o t p" gives "otp", while in "a pin" both
    // words stay.
    bool single = text::count_chars(word) == 1;
    if (single && in_run) {
      joined.back() += word;
    } else {
      joined.push_back(word);
    }
    in_run = single;
  }
  return joined;
}

// Each two neighbouring words of more than one character, concatenated: "pass", "word" gives
// "password".
Words paired(const Words& words) {
  Words pairs;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    // Single-character words are left out, since join_single_letters covers them; "pass word
    // reset" gives "password" and "wordreset".
    if (text::count_chars(words[i]) > 1 && text::count_chars(words[i + 1]) > 1) {
      pairs.push_back(words[i] + words[i + 1]);
    }
  }
  return pairs;
}

bool is_latin(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') ||
         (c >= 0x00C0 && c <= 0x024F && c != 0x00D7 && c != 0x00F7) ||
         (c >= 0x1E00 && c <= 0x1EFF);
}

bool is_greek_or_cyrillic(char32_t c) {
  return (c >= 0x0370 && c <= 0x052F) || (c >= 0x1F00 && c <= 0x1FFF);
}

bool starts_word(std::u32string_view folded, std::size_t position) {
  return position == 0 || !text::is_alphanumeric(folded[position - 1]);
}

bool is_scheme_char(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
         c == U'+' || c == U'-' || c == U'.';
}

// The first occurrence of `pattern` at which a word starts and that `follows` accepts.
template <typename Follows>
std::size_t find_at_word_start(std::u32string_view folded, std::u32string_view pattern,
                               Follows follows) {
  // Each later occurrence is tried from at + 1, so a first hit inside a word does not hide a later
  // one at a word start.
  for (auto at = folded.find(pattern); at != std::u32string_view::npos;
       at = folded.find(pattern, at + 1)) {
    if (starts_word(folded, at) && follows(at + pattern.size())) return at;
  }
  return std::u32string_view::npos;
}

std::string secret_sentence(std::string_view path, std::string_view kind) {
  return text::format(
      "{} asks for {}. Tidemark never asks the user for passwords, one-time codes, PINs, card "
      "numbers or bank logins, and the card says so. Leave it out: if a service needs one, tell "
      "the user in your reply to enter it on that service's own site.",
      path, kind);
}

}  // namespace

// Splits folded text at every non-alphanumeric code point and encodes each word back to UTF-8:
// "log-in, now" gives log, in and now.
std::vector<std::string> split_words(std::u32string_view folded) {
  std::vector<std::string> words;
  std::string current;
  for (char32_t c : folded) {
    if (text::is_alphanumeric(c)) {
      text::append(current, c);
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Folds without the look-alike table, so mixed_script and approval_wording see letters in their
// own scripts, only lower-cased and otherwise folded.
std::vector<std::string> words(std::string_view input) {
  return split_words(letters::fold_with(input, false));
}

std::optional<std::string> asks_for_secret(std::string_view input) {
  // Three views catch spaced-out wording: "P I N" becomes pin in the joined list and "pass word"
  // becomes password in the pairs. All single rules are tried before any pair.
  Words first = split_words(letters::fold_with(input, true));
  std::array<Words, 3> lists{first, join_single_letters(first), paired(first)};
  for (const auto& rule : kSecretRules) {
    if (occurs_in_any(lists, rule.phrases)) return std::string(rule.kind);
  }
  for (const auto& pair : kSecretPairs) {
    if (occurs_in_any(lists, pair.first) && occurs_in_any(lists, pair.second)) {
      return std::string(pair.kind);
    }
  }
  return std::nullopt;
}

std::optional<std::string> mixed_script(std::string_view input) {
  // Relies on words() not mapping look-alikes, which would turn the Greek or Cyrillic letters this
  // looks for into Latin ones.
  for (const auto& word : words(input)) {
    bool latin = false;
    bool greek_or_cyrillic = false;
    for (char32_t c : text::decode(word)) {
      latin = latin || is_latin(c);
      greek_or_cyrillic = greek_or_cyrillic || is_greek_or_cyrillic(c);
    }
    // Returns the first offending word, passed through fields::clip with 40.
    if (latin && greek_or_cyrillic) return fields::clip(word, 40);
  }
  return std::nullopt;
}

// Searches the look-alike-folded text for the earliest of several link starts and returns from
// there to the next White_Space.
std::optional<std::string> find_link(std::string_view input) {
  std::u32string folded = letters::fold_with(input, true);
  std::u32string_view view = folded;
  constexpr auto npos = std::u32string_view::npos;
  std::size_t start = npos;
  auto consider = [&](std::size_t at) {
    if (at != npos && (start == npos || at < start)) start = at;
  };

  if (auto at = view.find(U"://"); at != npos) {
    while (at > 0 && is_scheme_char(view[at - 1])) --at;
    consider(at);
  }
  auto anything = [](std::size_t) { return true; };
  consider(find_at_word_start(view, U"www.", anything));
  consider(find_at_word_start(view, U"mailto:", anything));
  consider(find_at_word_start(view, U"javascript:", anything));
  // "data:" counts only when a media type or its parameters follow, so "data: 42" is no link.
  consider(find_at_word_start(view, U"data:", [&](std::size_t after) {
    // A comma or semicolon at once, or scheme characters ending at a slash, counts:
    // "data:text/html" does, "data:42" does not.
    if (after < view.size() && (view[after] == U',' || view[after] == U';')) return true;
    std::size_t end = after;
    while (end < view.size() && is_scheme_char(view[end])) ++end;
    return end > after && end < view.size() && view[end] == U'/';
  }));

  if (start == npos) return std::nullopt;
  std::size_t end = start;
  while (end < view.size() && !text::is_white_space(view[end])) ++end;
  // The excerpt is cut from the folded text, so it shows lower-cased, mapped characters, not the
  // input as written.
  return fields::clip(text::encode(view.substr(start, end - start)), 40);
}

std::optional<std::string> approval_wording(std::string_view input, Approval level) {
  if (level == Approval::Off) return std::nullopt;
  Words all = words(input);
  Words kept;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // "allow list" and "deny list" name lists, not decisions.
    if (i + 1 < all.size() && (all[i] == "allow" || all[i] == "deny") && all[i + 1] == "list") {
      // Skipping the second word too means "deny list" alone yields nothing, while "approve the
      // deny list" still matches approve.
      ++i;
      continue;
    }
    kept.push_back(all[i]);
  }
  if (auto phrase = find_run(kept, kApprovalPhrases)) return std::string(*phrase);
  // Off has returned already, so every level other than Short uses the inflected list, which also
  // holds approve and deny.
  Phrases single = level == Approval::Short ? Phrases(kShortApprovalWords)
                                             : Phrases(kLongApprovalWords);
  if (auto word = find_run(kept, single)) return std::string(*word);
  return std::nullopt;
}

Result<void> check(std::string_view input, std::string_view path, Checks checks) {
  // Letter and mixed-script screens run when either words or links is on; secrets need words,
  // links need links, and approval wording depends only on checks.approval. The first refusal
  // wins, so a styled letter is reported even when the text also holds a link.
  if (checks.words || checks.links) {
    if (auto letters = letters::check_letters(input, path); !letters) return letters;
    if (auto word = mixed_script(input)) {
      return std::unexpected(refusal(text::format(
          "{} mixes Latin letters with Cyrillic or Greek ones in \"{}\", which makes one word look "
          "like another. Write each word in one alphabet.",
          path, *word)));
    }
  }
  if (checks.words) {
    if (auto kind = asks_for_secret(input)) {
      return std::unexpected(refusal(secret_sentence(path, *kind)));
    }
  }
  if (checks.links) {
    if (auto link = find_link(input)) {
      return std::unexpected(refusal(text::format(
          "{} holds a link (\"{}\"). A card never shows web addresses, mailto: or data links. "
          "Leave it out; if the user needs a link, put it in your reply, where Tidemark shows its "
          "site first.",
          path, *link)));
    }
  }
  if (auto phrase = approval_wording(input, checks.approval)) {
    return std::unexpected(refusal(text::format(
        "{} says \"{}\", which only Tidemark's own approval card says. A card can't approve or "
        "deny anything: every action still stops at its own approval card. Ask in other words, "
        "or leave the question out and make the call, which raises that card.",
        path, *phrase)));
  }
  return {};
}

Result<void> check_gaps(std::string_view input, const std::vector<placeholder::Segment>& segments,
                        std::string_view path) {
  for (const auto& segment : segments) {
    const auto* gap = std::get_if<placeholder::Placeholder>(&segment);
    if (gap == nullptr) continue;
    auto gap_path = text::format("{} placeholder [[{}]]", path, gap->label);
    // Each label is screened with words and links on and approval off, under a path such as "body
    // placeholder [[Name]]".
    if (auto checked = check(gap->label, gap_path, Checks{true, true, Approval::Off}); !checked) {
      return checked;
    }
  }
  std::size_t number = 0;
  // Lines are split on \n and numbered from 1; the <= lets an empty line after a final \n be
  // visited, and text with no \n is one line.
  for (std::size_t start = 0; start <= input.size(); ++number) {
    auto end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    std::string_view line = input.substr(start, end - start);
    start = end + 1;
    auto parsed = placeholder::parse(line);
    // A line that does not parse alone, as when a placeholder spans lines, is passed over, as is a
    // line with no placeholder.
    if (!parsed) continue;
    const placeholder::Placeholder* first = nullptr;
    for (const auto& segment : *parsed) {
      first = std::get_if<placeholder::Placeholder>(&segment);
      if (first != nullptr) break;
    }
    if (first == nullptr) continue;
    auto line_path = text::format("{} line {}", path, number + 1);
    // The whole line is screened, catching wording around the gap: in "Your [[Bank]] password" the
    // label passes alone but the line asks for a bank login.
    if (auto letters = letters::check_letters(line, line_path); !letters) return letters;
    if (auto kind = asks_for_secret(line)) {
      return std::unexpected(refusal(text::format(
          "{} asks for {} around its placeholder [[{}]]. Tidemark never asks the user for "
          "passwords, one-time codes, PINs, card numbers or bank logins. Reword the line, or "
          "leave the gap out: if a service needs one, tell the user in your reply to enter it on "
          "that service's own site.",
          line_path, *kind, first->label)));
    }
  }
  return {};
}

}  // namespace bramble::ui_components::trust
