/*
 * Tests how a turn is composed without running one: the system prompt text, the project folders
 * paragraph, the strict-mode reading of a stored setting, the clamp on task-run steps, and the
 * limits, tools and hooks that compose_turn picks for a chat. NoModel is a provider whose stream
 * always fails, so composition can be checked without any reply. chat_input builds a ComposeInput
 * for a chat caller rooted at "/p" from a TestStore, a provider factory and an optional tab
 * predicate. Later tests share one TestStore, so a setting written between two compositions is
 * seen by the second.
 */
#include <bramble/turn/compose.hpp>

#include "support.hpp"

namespace bramble::turn {
namespace {

// Prefix checks use rfind(kIdentityStart, 0), which returns 0 only when the prompt starts with
// this sentence.
constexpr std::string_view kIdentityStart = "You are Tidemark, a careful local-first work assistant.";

TEST(SystemPrompt, BeginsWithTheIdentityAndEndsWithTheWrappedMemory) {
  // No skills are enabled here, and the memory text is the last argument, so it should close the
  // prompt.
  auto prompt = system_prompt(Kind::Chat, "/p", {}, "/skills", "# Project facts\n");
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->rfind(kIdentityStart, 0), 0u);
  // The memory keeps its own trailing newline, then gets a blank line and the closing tag; the
  // source attribute is empty in this call.
  const std::string memory = "<untrusted-project-memory source=\"\">\n# Project facts\n\n</untrusted-project-memory>";
  // Guards the substr below, which would throw out_of_range if the prompt were shorter than the
  // wrapped memory.
  ASSERT_GE(prompt->size(), memory.size());
  EXPECT_EQ(prompt->substr(prompt->size() - memory.size()), memory);
  // With no skills, the skills heading is followed by the "none enabled" line and then directly by
  // the memory tag.
  EXPECT_NE(prompt->find("\nAvailable skills (users invoke one by typing /name):\nNo skills are currently enabled.\n<untrusted"),
            std::string::npos);
  // The rule paragraphs are joined by single spaces; the Word paragraph quotes "all".
  EXPECT_NE(prompt->find("a change id, \"all\", or an author."), std::string::npos);
  // These fragments span the end of one paragraph and the start of the next, so they catch a
  // missing single-space join.
  EXPECT_NE(prompt->find("trash. Use create_docx"), std::string::npos);
  EXPECT_NE(prompt->find("ideally one. When a request takes several steps"), std::string::npos);
}

TEST(SystemPrompt, FoldersParagraph) {
  // An empty folder list gives the default-location sentence plus the "not linked any" sentence.
  EXPECT_EQ(folders_prompt({}),
            "Project folders: new files go in the project's own folder by default, under plain paths such as "
            "drafts/letter.docx. The user has not linked any of their own folders to this project.");
  // The third field decides the access text: true gives "read and write" and false gives "read
  // only; never save there". Entries appear in the given order, each followed by "; ", including
  // the last.
  EXPECT_EQ(folders_prompt({{"Docs", "/d", true}, {"Old", "/o", false}}),
            "Project folders: new files go in the project's own folder by default, under plain paths such as "
            "drafts/letter.docx. The user has also linked these folders of their own, which appear as top-level "
            "folders of the project: \"Docs/\" (read and write); \"Old/\" (read only; never save there); Save into "
            "one of the user's folders only when the user asks for a file to go there.");
}

// Only the exact lowercase word turns strict mode on; a capital letter, a trailing space or an
// unset value leave it off, while a failed store read yields strict.
TEST(Composition, StrictModeIsExactlyTheWordStrict) {
  struct Case {
    store::Result<std::optional<std::string>> setting;
    bool strict;
  };
  const std::vector<Case> cases = {
      {std::optional<std::string>("strict"), true},
      {std::optional<std::string>("Strict"), false},
      {std::optional<std::string>("strict "), false},
      {std::optional<std::string>(), false},
      {std::unexpected(store::StoreError::context("disk gone")), true},
  };
  for (const auto& c : cases) EXPECT_EQ(strict_mode(c.setting), c.strict);
}

// 0 is raised to 1, 200 is the ceiling, and 5000 is cut down to 200.
TEST(Composition, TaskRunStepsAreClamped) {
  EXPECT_EQ(task_run_steps(0), 1u);
  EXPECT_EQ(task_run_steps(200), 200u);
  EXPECT_EQ(task_run_steps(5000), 200u);
}

// Every stream call fails with Failure("none", "no model"); info and residency are default values,
// there are no egress hosts, and the input limit is 200000 tokens.
class NoModel final : public core::ModelProvider {
 public:
  std::expected<std::unique_ptr<core::ModelReply>, core::Failure> stream(core::ModelRequest, std::stop_token) override {
    return std::unexpected(core::Failure("none", "no model"));
  }
  core::ProviderInfo info() const override { return {}; }
  std::vector<std::string> egress_hosts() const override { return {}; }
  core::Residency residency() const override { return {}; }
  std::uint64_t max_input_tokens() const override { return 200000; }
};

// Each call makes fresh random ids. store.get() and memory_key() are unwrapped with value(), so
// the test depends on TestStore returning values.
ComposeInput chat_input(testing::TestStore& store, ProviderFactory factory, std::function<bool(const core::Uuid&)> tab) {
  Caller caller;
  caller.chat = Chat{"/p", {}, store.get().value(), std::move(factory), core::Uuid::random(), core::Uuid::random(), nullptr};
  return ComposeInput{Resources::in_dir("/res"), std::move(caller), store.get().value(), store.memory_key().value(),
                      std::move(tab), {}};
}

// A chat with no tab predicate gets 12 steps and 32000 output tokens. The factory is called
// exactly once per composition. A predicate that answers true for every id raises the step limit
// to 30.
TEST(Composition, AChatGetsTwelveStepsAndThirtyTwoThousandOutputTokens) {
  testing::TestStore store;
  int provider_calls = 0;
  auto factory = [&]() -> std::expected<std::shared_ptr<core::ModelProvider>, std::string> {
    ++provider_calls;
    return std::make_shared<NoModel>();
  };
  auto plain = compose_turn(chat_input(store, factory, {}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->deps.max_steps, 12u);
  EXPECT_EQ(plain->deps.max_output_tokens, 32000u);
  EXPECT_EQ(plain->session.system.rfind(kIdentityStart, 0), 0u);
  EXPECT_EQ(provider_calls, 1);
  auto with_tab = compose_turn(chat_input(store, factory, [](const core::Uuid&) { return true; }));
  ASSERT_TRUE(with_tab);
  EXPECT_EQ(with_tab->deps.max_steps, 30u);
}

// The factory's error string becomes the failure message unchanged, and the failure is marked as
// recorded in the chat.
TEST(Composition, AProviderFailureBelongsInTheChat) {
  testing::TestStore store;
  auto failed = compose_turn(chat_input(
      store, [] { return std::expected<std::shared_ptr<core::ModelProvider>, std::string>(std::unexpected("no way")); },
      {}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().recorded_in_chat());
  EXPECT_EQ(failed.error().message, "no way");
}

}  // namespace
}  // namespace bramble::turn

namespace bramble::turn {
namespace {

// Collects the tool spec names in the order Deps holds them, so the tests can compare an exact
// list.
std::vector<std::string> tool_names(const core::Deps& deps) {
  std::vector<std::string> names;
  for (const auto& tool : deps.tools) names.push_back(tool->spec().name);
  return names;
}

// With the setting unset, only request_web_research is offered and the hooks list is not empty.
// After "settings.web_research" is stored as "on", web_search and read_web_page are offered
// instead.
TEST(Composition, WebResearchToolsFollowTheStoredSwitchAndHooksGuardTheTurn) {
  testing::TestStore store;
  auto factory = [] { return std::expected<std::shared_ptr<core::ModelProvider>, std::string>(std::make_shared<NoModel>()); };
  auto off = compose_turn(chat_input(store, factory, {}));
  ASSERT_TRUE(off);
  EXPECT_EQ(tool_names(off->deps), (std::vector<std::string>{"request_web_research"}));
  EXPECT_FALSE(off->deps.hooks.empty());
  ASSERT_TRUE(store.store().kv_set("settings.web_research", "on"));
  auto on = compose_turn(chat_input(store, factory, {}));
  ASSERT_TRUE(on);
  EXPECT_EQ(tool_names(on->deps), (std::vector<std::string>{"web_search", "read_web_page"}));
}

}  // namespace
}  // namespace bramble::turn
