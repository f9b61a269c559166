// The engine interface's pure parts: execution keys, guest names, limit texts, replay, and how
// a sandbox outcome becomes a status.
#include <gtest/gtest.h>

#include "bramble/wasm_exec/python.hpp"

namespace bramble::wasm_exec {
namespace {

TEST(ExecutionKey, IsTheDigestOfCodeNamesAndFileDigests) {
  EXPECT_EQ(execution_key("", {}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string base = execution_key("print(1)", {{"a", "1"}, {"b", "2"}});
  EXPECT_EQ(base.size(), 64u);
  // The key is 64 hex characters and repeatable; each variant below changes order, a name, a
  // content byte or the file count, and must change the key.
  EXPECT_EQ(base, execution_key("print(1)", {{"a", "1"}, {"b", "2"}}));
  const std::vector<std::vector<NamedFile>> others = {
      {{"b", "2"}, {"a", "1"}},   // another order
      {{"a", "1"}, {"c", "2"}},   // another name
      {{"a", "1"}, {"b", "3"}},   // one byte changed
      {{"a", "1"}},               // one file fewer
  };
  for (const auto& inputs : others) EXPECT_NE(execution_key("print(1)", inputs), base);
  // Where one name ends and the next begins matters.
  EXPECT_NE(execution_key("", {{"ab", ""}, {"c", ""}}), execution_key("", {{"a", ""}, {"bc", ""}}));
  // Code and a file name made of the same bytes must not produce the same key either.
  EXPECT_NE(execution_key("x", {}), execution_key("", {{"x", ""}}));
}

TEST(GuestNames, FollowTheOneRule) {
  // 255 characters is the longest accepted name and 256 is refused; inner dots as in "a..b",
  // spaces and parentheses are accepted.
  const std::string longest(255, 'a');
  for (const std::string& name : {longest, std::string("Report (2).xlsx"), std::string("a..b"),
                                 std::string("data_1-final.csv")})
    EXPECT_TRUE(valid_guest_name(name)) << name;
  // Refused: empty, too long, a leading dot, "..", either path separator, a tab, non-ASCII bytes
  // and a colon.
  for (const std::string& name : {std::string(), std::string(256, 'a'), std::string(".hidden"),
                                 std::string(".runtime"), std::string(".."), std::string("a/b"),
                                 std::string("a\\b"), std::string("a\tb"), std::string("caf\xc3\xa9"),
                                 std::string("a:b")})
    EXPECT_FALSE(valid_guest_name(name)) << name;
}

TEST(LimitKinds, DisplayTheirFixedTexts) {
  EXPECT_EQ(display(LimitKind::Deadline), "30s wall-clock deadline");
  EXPECT_EQ(display(LimitKind::Fuel), "fuel budget");
  EXPECT_EQ(display(LimitKind::Memory), "512MB memory cap");
  EXPECT_EQ(display(LimitKind::OutputFile), "20MB per-output-file cap");
  EXPECT_EQ(display(LimitKind::Output), "1MB stdout+stderr cap");
}

TEST(Replay, RefusesEveryCall) {
  // Every call fails with the same message, whatever the code, including empty code.
  auto engine = ReplayEngine::make();
  for (const std::string& code : {std::string(), std::string("print('hi')")}) {
    auto result = engine->execute(code, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "replay sessions are offline and only return recorded executions");
  }
}

// The expected statuses set the precedence: a memory-cap hit outranks a non-zero exit and a trap
// but not a deadline, while Returned and proc_exit 0 stay Finished even with the flag set.
TEST(Status, FollowsTheOrderOfTheRules) {
  struct Case {
    RunOutcome::End end;
    std::int32_t code;
    bool hit;
    ExitStatus expected;
  };
  const std::vector<Case> cases = {
      {RunOutcome::End::Returned, 0, false, Finished{}},
      {RunOutcome::End::ProcExit, 0, true, Finished{}},
      {RunOutcome::End::ProcExit, 3, false, Exit{3}},
      {RunOutcome::End::ProcExit, 1, true, Limit{LimitKind::Memory}},
      {RunOutcome::End::Deadline, 0, true, Limit{LimitKind::Deadline}},
      {RunOutcome::End::Fuel, 0, false, Limit{LimitKind::Fuel}},
      {RunOutcome::End::Trap, 0, false, Trap{"RuntimeError: unreachable"}},
      {RunOutcome::End::Trap, 0, true, Limit{LimitKind::Memory}},
  };
  for (const auto& c : cases) {
    RunOutcome o;
    o.end = c.end;
    o.exit_code = c.code;
    o.memory_cap_hit = c.hit;
    // Every case carries the same trap text, but only a Trap end passes it into the status.
    o.trap = "RuntimeError: unreachable";
    EXPECT_EQ(status_of(o), c.expected) << static_cast<int>(c.end) << " " << c.code << " " << c.hit;
  }
}

}  // namespace
}  // namespace bramble::wasm_exec
