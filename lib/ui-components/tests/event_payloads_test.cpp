// Cards and answers carried inside session events keep their stored bytes.
#include <gtest/gtest.h>

#include "bramble/core/event.hpp"
#include "bramble/ui_components/event_payloads.hpp"
#include "bramble/ui_components/stored_form.hpp"

namespace bramble::ui_components {
namespace {

// The card and its answers each travel through a session event as text. The event text must embed
// write_card or write_answers output byte for byte. Reading the event back must give a payload
// that converts to an equal card or answer set.
TEST(EventPayloads, QuestionEventsCarryTheExactStoredForms) {
  auto card = card::ask_user(nlohmann::json::parse(R"({"questions":[
      {"kind":"choice","id":"tone","header":"Tone","label":"Which \"tone\"?","options":["Formal","Casual"]},
      {"kind":"text_field","id":"client","header":"Client","label":"Client name?","value":"Harbour"}]})"));
  // The streamed message is only evaluated when the assertion fails, which is exactly when error()
  // holds a value.
  ASSERT_TRUE(card.has_value()) << card.error().message;

  // The third argument appears in the written event as "tainted":true, as the expected text below
  // shows.
  core::Event asked = core::Event::QuestionAsked{"call-1", card::to_payload(*card), true};
  std::string asked_text = core::write_event(asked);
  // Comparing whole strings pins the member order to type, id, card, then tainted. It also pins
  // that the card is spliced in unchanged.
  EXPECT_EQ(asked_text, R"({"type":"question_asked","id":"call-1","card":)" +
                            card::write_card(*card) + R"(,"tainted":true})");
  auto asked_back = core::read_event(asked_text);
  ASSERT_TRUE(asked_back.has_value()) << asked_back.error().message;
  const auto* question = asked_back->get_if<core::Event::QuestionAsked>();
  ASSERT_NE(question, nullptr);
  // The card member of a read-back event is optional. A stored card is kept unconverted until
  // from_payload is called.
  ASSERT_TRUE(question->card.has_value());
  EXPECT_EQ(card::from_payload(*question->card).value(), *card);

  // "tone" is skipped and "client" is answered "Ann", so the reply holds both shapes of answer.
  auto answers = answers::check_answers(
      *card, nlohmann::json::parse(R"({"skipped_all":false,
                                       "answers":[{"id":"tone","skipped":true},{"id":"client","value":"Ann"}]})"));
  ASSERT_TRUE(answers.has_value()) << answers.error().message;
  core::Event answered = core::Event::QuestionAnswered{"call-1", answers::to_payload(*answers)};
  std::string answered_text = core::write_event(answered);
  // Unlike question_asked, the reply is the last member, and no flag follows it.
  EXPECT_EQ(answered_text, R"({"type":"question_answered","id":"call-1","reply":)" +
                               answers::write_answers(*answers) + "}");
  auto answered_back = core::read_event(answered_text);
  ASSERT_TRUE(answered_back.has_value()) << answered_back.error().message;
  const auto* reply = answered_back->get_if<core::Event::QuestionAnswered>();
  ASSERT_NE(reply, nullptr);
  ASSERT_TRUE(reply->reply.has_value());
  EXPECT_EQ(answers::from_payload(*reply->reply).value(), *answers);
}

// read_event accepts the event even though its card names an unknown kind. The card is refused
// only when from_payload converts it, and the error path points at the offending member.
TEST(EventPayloads, AStoredCardThatDoesNotReadIsReported) {
  auto event = core::read_event(
      R"({"type":"question_asked","id":"c","card":{"catalogue_version":1,"components":[{"kind":"slider","id":"a"}],"fallback":""}})");
  ASSERT_TRUE(event.has_value());
  const auto* question = event->get_if<core::Event::QuestionAsked>();
  ASSERT_TRUE(question != nullptr && question->card.has_value());
  auto card = card::from_payload(*question->card);
  ASSERT_FALSE(card.has_value());
  // Component paths index from zero, so the first component's kind is components[0].kind.
  EXPECT_EQ(card.error().path, "components[0].kind");
}

}  // namespace
}  // namespace bramble::ui_components
