#pragma once
// Turning a request to run a chat turn into what the agent loop needs: the system prompt, the
// tool set, the hook chain, the strict-approval flag, the step and output limits and the model
// provider. Composition reads the store and the project folder; it calls no model.
#include <bramble/core/interfaces.hpp>
#include <bramble/keys/install_key.hpp>
#include <bramble/router_client/router_client.hpp>
#include <bramble/store/store.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bramble::turn {

inline constexpr std::uint32_t kChatSteps = 12;
inline constexpr std::uint32_t kChatStepsWithBrowserTab = 30;
inline constexpr std::uint32_t kOutputTokens = 32000;

// The turn resources: two folders under the application's resource folder.
struct Resources {
  std::filesystem::path skills;
  std::filesystem::path wasm_exec;
  static Resources in_dir(const std::filesystem::path& folder) { return {folder / "skills", folder / "wasm-exec"}; }
};

enum class Kind : std::uint8_t { Chat, TaskRun, Recipe };

using ProviderFactory = std::function<std::expected<std::shared_ptr<core::ModelProvider>, std::string>()>;

struct Chat {
  std::filesystem::path root;
  std::vector<core::LinkedFolder> folders;
  std::shared_ptr<core::SessionStore> log;
  ProviderFactory provider;
  core::Uuid session_id;
  core::Uuid project_id;
  std::shared_ptr<router_client::RouterAccess> router;
};

struct Caller {
  Kind kind = Kind::Chat;
  Chat chat;
  std::optional<std::string> preamble;   // a task run always has one
  std::optional<std::string> dashboard;  // task run refreshing a dashboard
  std::uint32_t max_steps = 0;           // task run only
};

struct ComposeInput {
  Resources resources;
  Caller caller;
  std::shared_ptr<store::SqliteStore> store;
  keys::MemoryKey memory_key;
  // Whether the chat's browser has a live tab (30 steps then); none means no browser.
  std::function<bool(const core::Uuid&)> has_browser_tab;
  // Tools offered after the families of this build (a program embedding the loop adds its own).
  std::vector<std::shared_ptr<core::Tool>> added_tools;
};

struct ChatTurn {
  core::Session session;
  core::Uuid project_id;
  core::Deps deps;
};

struct ComposeError {
  enum class Stage : std::uint8_t { Context, Tools };
  Stage stage = Stage::Context;
  std::string message;
  // Failures of the prompt, the memory and the provider belong in the chat.
  bool recorded_in_chat() const { return stage == Stage::Context; }
};

// The base system prompt; the memory text is wrapped as untrusted data and ends the prompt.
std::expected<std::string, std::string> system_prompt(Kind kind, const std::filesystem::path& root,
                                                      const std::vector<core::LinkedFolder>& folders,
                                                      const std::filesystem::path& skills,
                                                      std::string_view memory);

// The project-folders paragraph of the prompt.
std::string folders_prompt(const std::vector<core::LinkedFolder>& folders);

// True exactly for the stored text "strict"; a failed read says strict (and goes to stderr).
bool strict_mode(const store::Result<std::optional<std::string>>& setting);
bool strict_approvals(store::SqliteStore& store);

// A task run's step limit clamped to 1..200.
std::uint32_t task_run_steps(std::uint32_t max_steps);

std::expected<ChatTurn, ComposeError> compose_turn(ComposeInput input);

}  // namespace bramble::turn
