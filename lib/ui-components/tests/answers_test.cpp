// The user's answers: checked against their card, stored, and shown to the model.
#include <gtest/gtest.h>

#include "bramble/ui_components/answers.hpp"

namespace bramble::ui_components::answers {
namespace {

using card::Card;
using card::Choice;
using card::EmailDraft;
using card::TextField;
using nlohmann::json;

// A card with a required text field, an optional one, an e-mail draft (not a question), an open
// choice and a closed one.
Card sample_card() {
  // Card's first argument is the catalogue version, then the components, then the fallback text.
  // Going by how the tests treat them, client is a required single-line text field, note an
  // optional multiline one, tone a choice that also takes other answers, and confirm a choice that
  // takes only its options. Answers to this card are indexed client 0, note 1, tone 2, confirm 3;
  // the draft is not asked.
  return Card{1,
              {TextField{"client", "Client", "Client name?", {}, false, true, {}},
               TextField{"note", {}, "Anything else?", {}, true, false, {}},
               EmailDraft{"draft", {}, {}, "S", "B"},
               Choice{"tone", "Tone", "Which tone?", {"Formal", "Casual"}, true},
               Choice{"confirm", {}, "Go ahead?", {"Yes", "No"}, false}},
              "fallback"};
}

// Answers all four questions in card order. Each argument is spliced in as raw JSON, so pass a
// quoted string such as "\"A\"" or the word null; confirm therefore shows up as answers[3] in
// refusals.
std::string answer_items(const std::string& client, const std::string& note,
                         const std::string& tone, const std::string& confirm) {
  return R"({"answers":[{"id":"client","value":)" + client + R"(},{"id":"note","value":)" + note +
         R"(},{"id":"tone","value":)" + tone + R"(},{"id":"confirm","value":)" + confirm + "}]}";
}

// Each reply has one fault that comes before any others, so the expected sentence fixes the order
// of checks: the shape of the set, then each item in turn, then the card-wide checks that every
// question has an answer and every required one has a non-blank value.
TEST(CheckAnswers, RefusesWithTheSentenceOfTheFirstFault) {
  struct Case {
    std::string reply;
    std::string refusal;
  };
  // Worked limits: a 45-character id is quoted cut to 40 plus an ellipsis; 4001 characters is
  // refused, where the next test accepts 4000; "Any tone" passes the open tone choice while "yes"
  // fails the closed confirm, since options compare exactly; "   " for client counts as blank; a
  // null tone is refused while a null note is not.
  const std::vector<Case> cases{
      {R"([])",
       "answers must be an object, not a list; write it as {\"kind\": …, \"id\": …, …}"},
      {R"({"answers":[],"extra":1})",
       "answers.extra is not a field of an answer set; its fields are answers, skipped_all. Drop "
       "it."},
      {R"({"skipped_all":"yes"})", "answers.skipped_all must be true or false, not text"},
      {R"({"answers":{}})", "answers must be a list, not an object"},
      {R"({"answers":[1]})",
       "answers[0] must be an object, not a number; write it as {\"kind\": …, \"id\": …, …}"},
      {R"({"answers":[{"id":"client","text":"x"}]})",
       "answers[0].text is not a field of an answer; its fields are id, value, skipped. Drop it."},
      {R"({"answers":[{"value":"x"}]})", "answers[0].id is missing; add it"},
      {R"({"answers":[{"id":"  "}]})",
       "answers[0].id is empty; write some text, or leave the field out where it is optional"},
      {R"({"answers":[{"id":"draft","value":"x"}]})",
       "answers[0].id \"draft\" is not a question on this card"},
      {R"({"answers":[{"id":")" + std::string(45, 'z') + R"("}]})",
       "answers[0].id \"" + std::string(40, 'z') + "\u2026\" is not a question on this card"},
      {R"({"answers":[{"id":"client","value":"A"},{"id":"client","value":"B"}]})",
       "answers[1].id \"client\" is answered twice"},
      {R"({"answers":[{"id":"client","skipped":1}]})",
       "answers[0].skipped must be true or false, not a number"},
      {R"({"answers":[{"id":"client","value":5}]})",
       "answers[0].value must be text or null, not a number"},
      {R"({"answers":[{"id":"client","value":"A","skipped":true}]})",
       "answers[0] is skipped but has a value"},
      // Under skipped_all every item is skipped, whatever it says.
      {R"({"skipped_all":true,"answers":[{"id":"client","value":"A","skipped":false}]})",
       "answers[0] is skipped but has a value"},
      {answer_items("\"" + std::string(4001, 'a') + "\"", "null", "null", "null"),
       "answers[0].value has 4001 characters; an answer takes at most 4000"},
      {answer_items("\"A\"", "null", "\"Any tone\"", "\"yes\""),
       "answers[3].value \"yes\" is not one of the options of \"confirm\""},
      {R"({"answers":[{"id":"client","value":"A"}]})", "\"note\" has no answer"},
      {answer_items("\"   \"", "null", "\"Formal\"", "\"Yes\""),
       "\"client\" is required; answer it or skip it"},
      {answer_items("\"A\"", "null", "null", "\"Yes\""),
       "\"tone\" is required; answer it or skip it"},
  };
  // One card serves every reply. ASSERT stops at the first accepted reply, so error() is never
  // read on a success.
  const Card card = sample_card();
  for (const auto& c : cases) {
    auto checked = check_answers(card, json::parse(c.reply));
    ASSERT_FALSE(checked.has_value()) << c.reply;
    EXPECT_EQ(checked.error().message, c.refusal) << c.reply;
  }
}

// Items arrive in reverse card order but come back in card order. Values are kept as sent,
// surrounding spaces included, and the open choice accepts text outside its options. Note's blank
// value becomes no value rather than a skip.
TEST(CheckAnswers, KeepsCardOrderAndValuesAsSent) {
  const Card card = sample_card();
  auto checked = check_answers(card, json::parse(R"({"answers":[
      {"id":"confirm","value":"Yes"},
      {"id":"tone","value":"  Playful  "},
      {"id":"note","value":"   "},
      {"id":"client","value":")" + std::string(4000, 'c') + R"("}]})"));
  ASSERT_TRUE(checked.has_value()) << checked.error().message;
  EXPECT_EQ(*checked, (Answers{{{"client", std::string(4000, 'c'), false},
                                {"note", std::nullopt, false},
                                {"tone", "  Playful  ", false},
                                {"confirm", "Yes", false}},
                               false}));
  // Index 1 is note. An answer with no value is shown to the model in the same words as a skip,
  // even though its skipped flag is false.
  EXPECT_EQ(checked->for_model(card)["answers"][1]["answer"], "skipped: continue with a placeholder");
}

// skipped_all alone is enough: each question gets a skipped entry with no value, and the draft
// gets none.
TEST(CheckAnswers, SkippingTheWholeCardSkipsEveryQuestion) {
  const Card card = sample_card();
  auto checked = check_answers(card, json::parse(R"({"skipped_all":true})"));
  ASSERT_TRUE(checked.has_value()) << checked.error().message;
  EXPECT_EQ(*checked, (Answers{{{"client", std::nullopt, true},
                                {"note", std::nullopt, true},
                                {"tone", std::nullopt, true},
                                {"confirm", std::nullopt, true}},
                               true}));
  // dump() writes keys in sorted order. A question without a header shows null.
  EXPECT_EQ(checked->for_model(card).dump(),
            R"({"answers":[)"
            R"({"answer":"skipped: continue with a placeholder","header":"Client","id":"client","question":"Client name?"},)"
            R"({"answer":"skipped: continue with a placeholder","header":null,"id":"note","question":"Anything else?"},)"
            R"({"answer":"skipped: continue with a placeholder","header":"Tone","id":"tone","question":"Which tone?"},)"
            R"({"answer":"skipped: continue with a placeholder","header":null,"id":"confirm","question":"Go ahead?"}],)"
            R"("skipped_all":true})");
}

// for_model does not check answers against the card: an id naming the draft, or no component at
// all, still appears, with a null header and an empty question.
TEST(ForModel, DescribesAnswersWhoseQuestionIsMissingOrADraft) {
  Answers answers{{{"client", "Harbour", false}, {"draft", "x", false}, {"gone", "y", false}}, false};
  EXPECT_EQ(answers.for_model(sample_card()).dump(),
            R"({"answers":[{"answer":"Harbour","header":"Client","id":"client","question":"Client name?"},)"
            R"({"answer":"x","header":null,"id":"draft","question":""},)"
            R"({"answer":"y","header":null,"id":"gone","question":""}],"skipped_all":false})");
}

// write_answers keeps the member order id, value, skipped, while to_json's dump sorts the keys.
// read_answers takes either form, and the text round trip gives back identical bytes.
TEST(StoredAnswers, RoundTripAndRefuseMalformedForms) {
  Answers answers{{{"client", "Ann \"A\"\n", false}, {"note", std::nullopt, true}}, false};
  std::string text = write_answers(answers);
  EXPECT_EQ(text,
            R"({"answers":[{"id":"client","value":"Ann \"A\"\n","skipped":false},)"
            R"({"id":"note","value":null,"skipped":true}],"skipped_all":false})");
  EXPECT_EQ(read_answers(text).value(), answers);
  EXPECT_EQ(write_answers(read_answers(text).value()), text);
  EXPECT_EQ(read_answers(to_json(answers)).value(), answers);
  EXPECT_EQ(to_json(answers).dump(),
            R"({"answers":[{"id":"client","skipped":false,"value":"Ann \"A\"\n"},)"
            R"({"id":"note","skipped":true,"value":null}],"skipped_all":false})");
  // The stored reader is looser than check_answers: an unknown member is ignored and a missing
  // value reads as none.
  EXPECT_EQ(read_answers(R"({"answers":[{"id":"a","skipped":true,"x":1}],"skipped_all":true})").value(),
            (Answers{{{"a", std::nullopt, true}}, true}));

  struct Case {
    std::string text;
    std::string code;
    std::string path;
  };
  // Each stored form lacks or mistypes one member, and the error names it by code and path.
  // answers, skipped_all, id and skipped must all be present; value must be text or null; a
  // repeated member has its own code.
  const std::vector<Case> cases{
      {R"({"skipped_all":false})", "unreadable", "answers"},
      {R"({"answers":[]})", "unreadable", "skipped_all"},
      {R"({"answers":[{"value":"x","skipped":false}],"skipped_all":false})", "unreadable",
       "answers[0].id"},
      {R"({"answers":[{"id":"a","value":"x"}],"skipped_all":false})", "unreadable",
       "answers[0].skipped"},
      {R"({"answers":[{"id":"a","value":1,"skipped":false}],"skipped_all":false})", "unreadable",
       "answers[0].value"},
      {R"({"answers":[{"id":"a","id":"b","skipped":false}],"skipped_all":false})",
       "duplicate_member", "answers[0].id"},
  };
  for (const auto& c : cases) {
    auto read = read_answers(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().code, c.code) << c.text;
    EXPECT_EQ(read.error().path, c.path) << c.text;
  }
}

}  // namespace
}  // namespace bramble::ui_components::answers
