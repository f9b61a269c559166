// Trust checks on card text: disguised letters, requests for secrets, links and approval wording.
#include <gtest/gtest.h>

#include <optional>

#include "bramble/ui_components/trust.hpp"

namespace bramble::ui_components::trust {
namespace {

// The three trust levels under test. A prefilled value turns off the first flag and approval
// checks, and the TrustCheck cases show it may then mention a password but still may not hold a
// link. A header uses the Long approval list, a label the Short one.
constexpr Checks kHeader{true, true, Approval::Long};
constexpr Checks kLabel{true, true, Approval::Short};
constexpr Checks kValue{false, true, Approval::Off};

// Returns the refusal text, or nullopt when the check passed.
std::optional<std::string> refusal_of(const Result<void>& result) {
  if (result) return std::nullopt;
  return result.error().message;
}

// Builds the full secret-request refusal from the path and the kind phrase, so cases vary only
// those two parts.
std::string secret_sentence(std::string_view path, std::string_view kind) {
  return std::string(path) + " asks for " + std::string(kind) +
         ". Tidemark never asks the user for passwords, one-time codes, PINs, card numbers or "
         "bank logins, and the card says so. Leave it out: if a service needs one, tell the user "
         "in your reply to enter it on that service's own site.";
}

// Folding lower-cases the text and turns full-width forms and U+3000 into ASCII. It folds İ and ı
// to i and drops fillers and variation selectors. The flag maps look-alike letters to Latin.
// split_words breaks at apostrophes, spaces, commas and hyphens, keeping "42nd" and "½" whole.
TEST(Folding, MakesDisguisedTextPlain) {
  EXPECT_EQ(letters::fold_with("ＰＡＳＳ\u3000İı", false), U"pass ii");
  // Fillers and variation selectors vanish; look-alikes become Latin only when asked.
  EXPECT_EQ(letters::fold_with("p\u034Fa\uFE0Fs\u3164s", false), U"pass");
  EXPECT_EQ(letters::fold_with("ОТР", true), U"otp");
  EXPECT_EQ(letters::fold_with("ОТР", false), U"отр");
  EXPECT_EQ(letters::lookalike(U'\u0440'), U'p');
  EXPECT_EQ(letters::lookalike(U'\u0444'), std::nullopt);
  EXPECT_EQ(split_words(U"what's up, 42nd-street ½"),
            (std::vector<std::string>{"what", "s", "up", "42nd", "street", "½"}));
}

// Secrets are found after folding and look-alike mapping, with spaced-out letters and split words
// joined. Near misses such as "passwordless", "Pinned" and "Preferred" pass. "card" and a bank's
// name pass alone, but are flagged with context such as "expiry" or "sign in".
TEST(SecretRequests, AreFoundThroughDisguises) {
  struct Case {
    std::string text;
    std::optional<std::string> kind;
  };
  const std::vector<Case> cases{
      {"Enter the \u041E\u0422\u0420", "a one-time code"},  // Cyrillic О, Т, Р
      {"What is your p a s s w o r d?", "a password"},
      {"your pass word", "a password"},
      {"passwordless sign-in", std::nullopt},
      {"Your bank password", "a bank login"},
      {"Card expiry?", "a card number"},
      {"Which card?", std::nullopt},
      {"expiry date of the card", "a card number"},
      {"NetBank sign in", "a bank login"},
      {"NetBank branch", std::nullopt},
      {"Your P.I.N", "a PIN"},
      {"the CVV", "a card number"},
      {"ＯＴＰ", "a one-time code"},
      {"log in details", "a password"},
      {"2FA code", "a one-time code"},
      {"Pinned note", std::nullopt},
      {"Preferred seating", std::nullopt},
  };
  // nullopt means nothing was found; otherwise the kind phrase must match.
  for (const auto& c : cases) EXPECT_EQ(asks_for_secret(c.text), c.kind) << c.text;
}

// The link is returned from its start, lower-cased. "data:" counts only when followed by a
// non-space, so "data: 42" passes. A pattern inside a longer word ("awww.", "metadata:") is not
// matched. Full-width www is folded first. The earliest start wins, and long links are cut to 40
// characters plus U+2026.
TEST(Links, AreFoundAtTheirStartAndReportedLowerCase) {
  struct Case {
    std::string text;
    std::optional<std::string> link;
  };
  const std::vector<Case> cases{
      {"Open ftp://files/x now", "ftp://files/x"},
      {"See WWW.Example.com", "www.example.com"},
      {"awww.nice", std::nullopt},
      {"data: 42", std::nullopt},
      {"data:text/plain,hi", "data:text/plain,hi"},
      {"data:,hi", "data:,hi"},
      {"metadata:text/plain", std::nullopt},
      {"data: 1 and DATA:;base64,xx", "data:;base64,xx"},
      {"Write to mailto:a@b.c", "mailto:a@b.c"},
      {"JavaScript:alert(1)", "javascript:alert(1)"},
      {"://bare", "://bare"},
      // The earliest start wins among the patterns.
      {"www.a.com then http://b", "www.a.com"},
      {"https://" + std::string(50, 'a'), "https://" + std::string(32, 'a') + "\u2026"},
      {"Go to \uFF57\uFF57\uFF57.x", "www.x"},
      {"no link here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_link(c.text), c.link) << c.text;
}

// Long flags more than Short: "approved" only at Long. "deny list" is not flagged, yet "deny" in
// "deny others" is. "Approve/deny" is reported with the slash as a space. Off finds nothing.
TEST(ApprovalWording, DependsOnTheLevel) {
  struct Case {
    std::string text;
    Approval level;
    std::optional<std::string> phrase;
  };
  const std::vector<Case> cases{
      {"Approve the plan?", Approval::Long, "approve"},
      {"Approve the plan?", Approval::Short, "approve"},
      {"Approved vendors", Approval::Long, "approved"},
      {"Approved vendors", Approval::Short, std::nullopt},
      {"Add it to the deny list?", Approval::Long, std::nullopt},
      {"Use the allow list, deny others", Approval::Short, "deny"},
      {"Deny access?", Approval::Short, "deny"},
      {"Needs approval by Friday", Approval::Short, "needs approval"},
      {"Approve/deny", Approval::Long, "approve deny"},
      {"Check the audit log", Approval::Short, "audit log"},
      {"Deny access?", Approval::Off, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(approval_wording(c.text, c.level), c.phrase) << c.text;
}

TEST(TrustCheck, GivesOneSentencePerKindOfFinding) {
  struct Case {
    std::string text;
    Checks checks;
    std::optional<std::string> refusal;
  };
  const std::string path = "questions[0].label";
  const std::vector<Case> cases{
      {"Enter the \u041E\u0422\u0420", kLabel, secret_sentence(path, "a one-time code")},
      {"Your bank password", kLabel, secret_sentence(path, "a bank login")},
      // The mixed-alphabet check runs before the secret and link checks.
      {"Log in to p\u0430ypal www.x.com", kLabel,
       path + " mixes Latin letters with Cyrillic or Greek ones in \"p\u0430ypal\", which makes "
              "one word look like another. Write each word in one alphabet."},
      {"Your \u03A1IN", kLabel,
       path + " mixes Latin letters with Cyrillic or Greek ones in \"\u03C1in\", which makes one "
              "word look like another. Write each word in one alphabet."},
      {"\U0001D400pple", kLabel,
       path + " uses the styled letter U+1D400; use plain letters, not styled Unicode (bold, "
              "italic, script or small-capital look-alikes)."},
      {"Name\u3164", kLabel,
       path + " holds the blank Hangul filler U+3164; remove it and write the text with visible "
              "characters only"},
      {"Read data:text/plain,hi", kLabel,
       path + " holds a link (\"data:text/plain,hi\"). A card never shows web addresses, mailto: "
              "or data links. Leave it out; if the user needs a link, put it in your reply, where "
              "Tidemark shows its site first."},
      {"Approved vendors", kHeader,
       path + " says \"approved\", which only Tidemark's own approval card says. A card can't "
              "approve or deny anything: every action still stops at its own approval card. Ask "
              "in other words, or leave the question out and make the call, which raises that "
              "card."},
      {"Approved vendors", kLabel, std::nullopt},
      {"Which data: 42 rows?", kLabel, std::nullopt},
      // A prefilled value may mention a password, but not hold a link.
      {"Your password is in the vault", kValue, std::nullopt},
      {"see www.example.com", kValue,
       path + " holds a link (\"www.example.com\"). A card never shows web addresses, mailto: "
              "or data links. Leave it out; if the user needs a link, put it in your reply, where "
              "Tidemark shows its site first."},
      {"Plain Греческий text", kLabel, std::nullopt},
  };
  // The path appears unchanged at the start of each sentence.
  for (const auto& c : cases) EXPECT_EQ(refusal_of(check(c.text, path, c.checks)), c.refusal) << c.text;
}

// check_gaps checks each placeholder label, and each line holding a placeholder. A line finding
// names the line, counted from 1, and the first placeholder on it. A label finding uses
// "placeholder [[...]]" as its path. A line with no placeholder is not screened, so "your password
// was reset." passes.
TEST(TrustGaps, ScreenLabelsAndTheLinesAroundThem) {
  // If the body fails to parse, the EXPECT records it and an empty segment list is checked
  // instead.
  auto gaps = [](const std::string& body) {
    auto segments = placeholder::parse(body);
    EXPECT_TRUE(segments.has_value()) << body;
    return refusal_of(check_gaps(body, segments.value_or(std::vector<placeholder::Segment>{}), "body"));
  };
  EXPECT_EQ(gaps("Your password: [[Client name]]"),
            "body line 1 asks for a password around its placeholder [[Client name]]. Tidemark "
            "never asks the user for passwords, one-time codes, PINs, card numbers or bank logins. "
            "Reword the line, or leave the gap out: if a service needs one, tell the user in your "
            "reply to enter it on that service's own site.");
  EXPECT_EQ(gaps("Hello [[Name]],\nSend the code\nyour OTP is [[Code]] [[Other]]"),
            std::optional<std::string>(
                "body line 3 asks for a one-time code around its placeholder [[Code]]. Tidemark "
                "never asks the user for passwords, one-time codes, PINs, card numbers or bank "
                "logins. Reword the line, or leave the gap out: if a service needs one, tell the "
                "user in your reply to enter it on that service's own site."));
  EXPECT_EQ(gaps("Dear [[PIN]],"), secret_sentence("body placeholder [[PIN]]", "a PIN"));
  EXPECT_EQ(gaps("Dear [[Name]],\nyour password was reset."), std::nullopt);
  EXPECT_EQ(gaps("Dear [[Name]] \U0001D400,"),
            "body line 1 uses the styled letter U+1D400; use plain letters, not styled Unicode "
            "(bold, italic, script or small-capital look-alikes).");
  EXPECT_EQ(gaps("Visit [[www.x.com]]"),
            "body placeholder [[www.x.com]] holds a link (\"www.x.com\"). A card never shows web "
            "addresses, mailto: or data links. Leave it out; if the user needs a link, put it in "
            "your reply, where Tidemark shows its site first.");
}

}  // namespace
}  // namespace bramble::ui_components::trust
