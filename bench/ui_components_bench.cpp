// Building a full question card from the model's arguments and checking a reply against it.
#include <benchmark/benchmark.h>

#include "bramble/ui_components/answers.hpp"
#include "bramble/ui_components/card.hpp"

namespace {

// Parsed once into a function-local static, so the JSON parse cost stays out of both timed loops.
// The four questions are two text fields (one multiline with a preset value) and two choices, one
// of which sets allow_other to false.
const nlohmann::json& four_questions() {
  static const nlohmann::json arguments = nlohmann::json::parse(R"({"questions":[
    {"kind":"text_field","id":"client","header":"Client","label":"What is the client's name?","placeholder":"As on the contract"},
    {"kind":"text_field","id":"brief","header":"Brief","label":"What should the letter cover?","multiline":true,
     "value":"Delivery dates for the spring order, the revised price list and the new contact person.\nKeep it short."},
    {"kind":"choice","id":"tone","header":"Tone","label":"Which tone should the letter take?","options":["Formal","Friendly","Brief","Detailed"]},
    {"kind":"choice","id":"send","header":"Sending","label":"Should I draft it now?","options":["Yes","Later"],"allow_other":false}]})");
  return arguments;
}

// Only card construction from the shared arguments is timed, and DoNotOptimize keeps the built
// card from being discarded.
void BM_AskUserCard(benchmark::State& state) {
  for (auto _ : state) {
    auto card = bramble::ui_components::card::ask_user(four_questions());
    benchmark::DoNotOptimize(card);
  }
}
BENCHMARK(BM_AskUserCard);

void BM_CheckAnswers(benchmark::State& state) {
  // The card is built once, outside the loop, and .value() unwraps it before timing starts, so
  // only check_answers is measured. The reply gives one answer per question id, and each choice
  // answer is one of that question's listed options.
  auto card = bramble::ui_components::card::ask_user(four_questions()).value();
  auto reply = nlohmann::json::parse(R"({"answers":[{"id":"client","value":"Harbour Foods"},
    {"id":"brief","value":"Dates and prices"},{"id":"tone","value":"Formal"},{"id":"send","value":"Yes"}]})");
  for (auto _ : state) {
    auto answers = bramble::ui_components::answers::check_answers(card, reply);
    benchmark::DoNotOptimize(answers);
  }
}
BENCHMARK(BM_CheckAnswers);

}  // namespace

BENCHMARK_MAIN();
