// Building cards from the model's ask_user arguments and from the program's own components.
#include <gtest/gtest.h>

#include <optional>

#include "bramble/ui_components/card.hpp"
#include "bramble/ui_components/stored_form.hpp"

namespace bramble::ui_components::card {
namespace {

using nlohmann::json;

// Turns the result into one string, "(accepted)" on success, so a table can compare refusals and
// acceptance alike.
std::string refusal_of_ask(const std::string& arguments) {
  auto card = ask_user(json::parse(arguments));
  return card ? std::string("(accepted)") : card.error().message;
}

// The table shows these rules: ask_user takes 1 to 4 questions and only text_field and choice. An
// id is 1 to 40 letters, digits, _ or -. A header is required and holds at most 20 characters. A
// choice takes 2 to 6 options, with a different hint for too few and too many. Approve or approved
// in an option, label or header is refused and quoted in lower case. A PIN in a placeholder is
// refused.
TEST(AskUser, RefusesWithTheSentenceOfTheFirstFault) {
  // A valid text question, repeated to build the five-question list and the duplicate-id list.
  const std::string text_question =
      R"({"kind":"text_field","id":"name","header":"Client","label":"Client name?"})";
  struct Case {
    std::string arguments;
    std::string refusal;
  };
  // An unknown top-level field is reported even beside an empty questions list, so fields are
  // checked before the count. A missing and a null questions read the same. For a repeated id, the
  // later question is blamed and the earlier one is named. Without multiline, value must stay on
  // one line.
  const std::vector<Case> cases{
      {R"("x")",
       "arguments must be an object, not text; write it as {\"kind\": …, \"id\": …, …}"},
      {R"({})", "questions is missing; pass 1 to 4 questions"},
      {R"({"questions":null})", "questions is missing; pass 1 to 4 questions"},
      {R"({"questions":[],"note":1})",
       "note is not a field of ask_user; its fields are questions. Drop it."},
      {R"({"questions":"x"})", "questions must be a list, not text"},
      {R"({"questions":[]})",
       "questions has 0; ask_user takes 1 to 4. Ask only what you cannot find or reasonably "
       "assume."},
      {R"({"questions":[)" + text_question + "," + text_question + "," + text_question + "," +
           text_question + "," + text_question + "]}",
       "questions has 5; ask_user takes 1 to 4. Ask only what you cannot find or reasonably "
       "assume."},
      {R"({"questions":[3]})",
       "questions[0] must be an object, not a number; write it as {\"kind\": …, \"id\": …, …}"},
      {R"({"questions":[{"kind":"email_draft","id":"d"}]})",
       "questions[0].kind \"email_draft\" is not a component here; use one of text_field, choice"},
      {R"({"questions":[{"kind":3}]})",
       "questions[0].kind must be text naming one of text_field, choice, not a number"},
      {R"({"questions":[{"id":"a"}]})",
       "questions[0].kind is missing; set it to one of text_field, choice"},
      {R"({"questions":[{"kind":"text_field","id":"a","label":"L","hint":"h"}]})",
       "questions[0].hint is not a field of text_field; its fields are kind, id, header, label, "
       "placeholder, multiline, required, value. Drop it."},
      {R"({"questions":[{"kind":"text_field","id":"a b","header":"H","label":"L"}]})",
       "questions[0].id \"a b\" is not a valid id; use 1 to 40 letters, digits, _ or - "
       "(\"tone\", \"client_name\")"},
      {R"({"questions":[{"kind":"text_field","id":"a","label":"L"}]})",
       "questions[0].header is missing; add it"},
      {R"({"questions":[{"kind":"text_field","id":"a","header":"123456789012345678901","label":"L"}]})",
       "questions[0].header has 21 characters; it takes at most 20. Shorten it."},
      {R"({"questions":[{"kind":"choice","id":"t","header":"Tone","label":"Tone?","options":["A"]}]})",
       "questions[0].options has 1 options; a choice takes 2 to 6. Add options, or ask with a "
       "text_field instead."},
      {R"({"questions":[{"kind":"choice","id":"t","header":"Tone","label":"Tone?"}]})",
       "questions[0].options has 0 options; a choice takes 2 to 6. Add options, or ask with a "
       "text_field instead."},
      {R"({"questions":[{"kind":"choice","id":"t","header":"Tone","label":"Tone?","allow_other":false,"options":["1","2","3","4","5","6","7"]}]})",
       "questions[0].options has 7 options; a choice takes 2 to 6. Keep the likeliest ones; the "
       "user can still type another answer."},
      {R"({"questions":[{"kind":"choice","id":"t","header":"Tone","label":"Tone?","options":["Yes","No","Yes"]}]})",
       "questions[0].options[2] repeats questions[0].options[0] (\"Yes\"); give each option once"},
      {R"({"questions":[{"kind":"choice","id":"t","header":"Tone","label":"Tone?","options":["Yes","Approved"]}]})",
       "questions[0].options[1] says \"approved\", which only Tidemark's own approval card says. "
       "A card can't approve or deny anything: every action still stops at its own approval "
       "card. Ask in other words, or leave the question out and make the call, which raises that "
       "card."},
      {R"({"questions":[{"kind":"text_field","id":"a","header":"H","label":"L","value":"x\ny"}]})",
       "questions[0].value must be one line; remove the line break or tab"},
      {R"({"questions":[{"kind":"text_field","id":"a","header":"H","label":"Approve?"}]})",
       "questions[0].label says \"approve\", which only Tidemark's own approval card says. A card "
       "can't approve or deny anything: every action still stops at its own approval card. Ask "
       "in other words, or leave the question out and make the call, which raises that card."},
      {R"({"questions":[{"kind":"text_field","id":"a","header":"Approved","label":"L"}]})",
       "questions[0].header says \"approved\", which only Tidemark's own approval card says. A "
       "card can't approve or deny anything: every action still stops at its own approval card. "
       "Ask in other words, or leave the question out and make the call, which raises that card."},
      {R"({"questions":[{"kind":"text_field","id":"a","header":"H","label":"L","placeholder":"your PIN"}]})",
       "questions[0].placeholder asks for a PIN. Tidemark never asks the user for passwords, "
       "one-time codes, PINs, card numbers or bank logins, and the card says so. Leave it out: "
       "if a service needs one, tell the user in your reply to enter it on that service's own "
       "site."},
      {R"({"questions":[{"kind":"text_field","id":"a","header":"H","label":"L","required":"yes"}]})",
       "questions[0].required must be true or false, not text"},
      {R"({"questions":[)" + text_question + R"(,{"kind":"text_field","id":"b","header":"H","label":"L"},)" +
           text_question + "]}",
       "questions[2].id \"name\" is already the id of questions[0]; give each one its own id"},
      // Only the first faulty question is reported.
      {R"({"questions":[{"kind":"text_field"},{"kind":"choice"}]})",
       "questions[0].id is missing; add it"},
  };
  // Unlike the answers table, each case is checked on its own, because refusal_of_ask never reads
  // an error from a success.
  for (const auto& c : cases) EXPECT_EQ(refusal_of_ask(c.arguments), c.refusal) << c.arguments;
}

// Defaults shown here: a null placeholder becomes empty, required and allow_other both default to
// true, and multiline lets value hold a line break. The card is stamped with catalogue version 1.
TEST(AskUser, BuildsAStampedCardWithDefaults) {
  auto card = ask_user(json::parse(R"({"questions":[
      {"kind":"text_field","id":"client","header":"Client","label":"Client name?","value":"Harbour\nFoods","multiline":true,"placeholder":null},
      {"kind":"choice","id":"tone","header":"Tone","label":"Which tone?","options":["Formal","Casual"]}]})"));
  ASSERT_TRUE(card.has_value()) << card.error().message;
  EXPECT_EQ(card->catalogue_version, 1u);
  ASSERT_EQ(card->components.size(), 2u);
  EXPECT_EQ(card->components[0],
            Component(TextField{"client", "Client", "Client name?", {}, true, true, "Harbour\nFoods"}));
  EXPECT_EQ(card->components[1],
            Component(Choice{"tone", "Tone", "Which tone?", {"Formal", "Casual"}, true}));
  // The fallback gives each question as header: label. A text value adds a Suggested line. A
  // choice adds an Options line joined by " / ", with ", or another answer" when other answers are
  // allowed. A blank line separates questions.
  EXPECT_EQ(card->fallback,
            "Client: Client name?\nSuggested: Harbour\nFoods\n\nTone: Which tone?\nOptions: Formal "
            "/ Casual, or another answer");
  // Options compare exactly, so case variants are distinct options.
  EXPECT_TRUE(ask_user(json::parse(R"({"questions":[{"kind":"choice","id":"t","header":"H","label":"L","options":["Yes","yes"]}]})")));
}

// A draft with id "draft", one recipient and no cc, so that only subject and body vary.
EmailDraft draft_with(std::string subject, std::string body) {
  return EmailDraft{"draft", {"ann@example.com"}, {}, std::move(subject), std::move(body)};
}

// Card::create applies the ask_user checks to the program's own components and reports paths as
// components[i].
TEST(CardCreate, ChecksTheProgramsComponentsLikeTheModels) {
  EXPECT_EQ(Card::create({}).error().message, "a card needs at least one component");
  EXPECT_EQ(Card::create({TextField{"tone", {}, "Tone?", {}, false, true, {}},
                          Choice{"size", {}, "Size?", {"S", "M"}, true},
                          TextField{"tone", {}, "Again?", {}, false, true, {}}})
                .error()
                .message,
            "components[2].id \"tone\" is already the id of components[0]; give each one its own id");
  EXPECT_EQ(Card::create({draft_with("Re: [[Client]]", "Hi")}).error().message,
            "components[0].subject holds [[; placeholders go in the body only. Write the subject "
            "without one.");
  // The position is a zero-based character offset: "Dear " is five characters, so the [[ sits at
  // 5. The quoted excerpt runs from it to the end of the body.
  EXPECT_EQ(Card::create({draft_with("Plan", "Dear [[Client name, thanks")}).error().message,
            "components[0].body has a [[ with no ]] after it at character 5 (\"[[Client name, "
            "thanks\"). Write each missing fact as [[Label]]: a short label on one line, no "
            "brackets inside, such as [[Client name]]; or remove the [[.");
  EXPECT_EQ(Card::create({draft_with("Plan", "Your password: [[Client name]]")}).error().message,
            "components[0].body line 1 asks for a password around its placeholder [[Client "
            "name]]. Tidemark never asks the user for passwords, one-time codes, PINs, card "
            "numbers or bank logins. Reword the line, or leave the gap out: if a service needs "
            "one, tell the user in your reply to enter it on that service's own site.");
  EXPECT_EQ(Card::create({EmailDraft{"draft", std::vector<std::string>(21, "a@b.c"), {}, "S", "B"}})
                .error()
                .message,
            "components[0].to has 21 entries; it takes at most 20. Drop some.");

  // A header is optional outside ask_user; a draft without recipients is accepted.
  auto card = Card::create({TextField{"a", {}, "Name?", {}, false, false, {}},
                            EmailDraft{"draft", {}, {}, "Plan", "Dear [[Client name]],\nsee you"}});
  ASSERT_TRUE(card.has_value()) << card.error().message;
  // Without a header, a text field's fallback is just its label, with (optional) when it is not
  // required. A draft becomes Email draft, its Subject line, a blank line and the body with its
  // placeholders as written.
  EXPECT_EQ(card->fallback,
            "Name? (optional)\n\nEmail draft\nSubject: Plan\n\nDear [[Client name]],\nsee you");
}

// parse_component takes the path prefix used in messages and the kinds it may build. All three
// kinds are allowed here, so email_draft is parsed rather than refused as in ask_user.
TEST(ParseComponent, EmailDraftsNeedRecipientsAndTakeNoHeader) {
  const std::vector<std::string_view> all{"text_field", "choice", "email_draft"};
  auto refusal = [&](const char* text) {
    auto component = parse_component(json::parse(text), "components[0]", all, false);
    return component ? std::string("(accepted)") : component.error().message;
  };
  // to must be present, and null counts as absent. An empty list means no recipients and is
  // accepted.
  EXPECT_EQ(refusal(R"({"kind":"email_draft","id":"d","subject":"S","body":"B"})"),
            "components[0].to is missing; list the recipients, or [] for none");
  EXPECT_EQ(refusal(R"({"kind":"email_draft","id":"d","to":null,"subject":"S","body":"B"})"),
            "components[0].to is missing; list the recipients, or [] for none");
  EXPECT_EQ(refusal(R"({"kind":"email_draft","id":"d","to":[],"subject":"S","body":"B"})"),
            "(accepted)");
  EXPECT_EQ(refusal(R"({"kind":"email_draft","id":"d","header":"x","to":[],"subject":"S","body":"B"})"),
            "components[0].header is not a field of email_draft; its fields are kind, id, to, cc, "
            "subject, body. Drop it.");
}

// email_text checks a subject and body without a card, so messages carry no components[i] prefix.
// A null subject checks only the body.
TEST(EmailText, ChecksSubjectAndBodyOutsideACard) {
  auto refusal = [](std::optional<std::string> subject, std::string body) -> std::optional<std::string> {
    auto checked = email_text(subject, body);
    if (checked) return std::nullopt;
    return checked.error().message;
  };
  EXPECT_EQ(refusal("Re: [[Client]]", "Hi"),
            "subject holds [[; placeholders go in the body only. Write the subject without one.");
  // Only a double [[ opens a placeholder, so a single bracket followed by ]] passes.
  EXPECT_EQ(refusal("Re: [plan]]", "Hi"), std::nullopt);
  EXPECT_EQ(refusal(std::nullopt, std::string(20001, 'a')),
            "body has 20001 characters; it takes at most 20000. Shorten it.");
  // "Thanks " is seven characters, so the unclosed [[ is at offset 7.
  EXPECT_EQ(refusal(std::nullopt, "Thanks [[Name"),
            "body has a [[ with no ]] after it at character 7 (\"[[Name\"). Write each missing "
            "fact as [[Label]]: a short label on one line, no brackets inside, such as [[Client "
            "name]]; or remove the [[.");
  EXPECT_EQ(refusal("Line\nbreak", "Hi"), "subject must be one line; remove the line break or tab");
  EXPECT_EQ(refusal(std::nullopt, "Dear [[Name]],\r\nthe passwords are attached."), std::nullopt);
}

TEST(CardStamp, RefusesCardsOverTheStoredSizeLimit) {
  // Two drafts: the first fills most of the card, the second's body and id tune the size. A
  // body character counts twice (component and fallback); an id character once.
  auto card_of = [](std::size_t second_body, std::size_t id_chars) {
    // 20000 is the body limit, so one draft cannot reach the card limit alone; the second draft
    // supplies the rest.
    return Card::create({EmailDraft{"a", {}, {}, "S", std::string(20000, 'x')},
                         EmailDraft{std::string(id_chars, 'b'), {}, {}, "S",
                                    std::string(second_body, 'y')}});
  };
  auto probe = card_of(1, 1);
  ASSERT_TRUE(probe.has_value());
  // base is the stored size with a one-character second body and id. missing is the gap to the
  // limit.
  std::size_t base = write_card(*probe).size();
  std::size_t missing = kMaxCardBytes - base;
  // Growing the body by missing / 2 adds twice that many bytes, and the id takes the odd byte.
  // With missing 101, the body grows by 50 for 100 bytes and the id by 1, landing exactly on the
  // limit.
  auto exact = card_of(1 + missing / 2, 1 + missing % 2);
  ASSERT_TRUE(exact.has_value()) << exact.error().message;
  EXPECT_EQ(write_card(*exact).size(), kMaxCardBytes);
  // One more id character puts the card one byte over, at 65537 against a limit of 65536, and
  // create refuses it.
  auto over = card_of(1 + missing / 2, 2 + missing % 2);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message,
            "this card is 65537 bytes once stored; a card holds at most 65536. Shorten the longest "
            "fields.");
}

}  // namespace
}  // namespace bramble::ui_components::card
