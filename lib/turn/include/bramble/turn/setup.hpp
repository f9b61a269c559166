#pragma once
// Preparing one turn before the loop runs: the project and chat checks, a new chat's opening
// event and the user's message, the turn log, and the composed turn. Blocking.
#include <bramble/core/event.hpp>
#include <bramble/router_client/router_client.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bramble/turn/compose.hpp"
#include "bramble/turn/store_access.hpp"
#include "bramble/turn/turn_log.hpp"

namespace bramble::turn {

inline constexpr std::string_view kDefaultModel = "au.anthropic.claude-sonnet-4-6";
inline constexpr std::string_view kDesktopUser = "desktop-user";
inline constexpr std::string_view kNotThisProject = "Chat does not belong to this project";
inline constexpr std::string_view kAccountsOff =
    "This build has Tidemark accounts off, so it can't chat: model calls go through a signed-in account.";

// The program's version text, as a new chat records it.
std::string_view app_version();

struct TurnRequest {
  std::string root;
  std::string project_id;
  std::string text;
  std::vector<core::FileRef> attachments;
  std::string model;
  std::optional<std::uint32_t> max_steps;  // a task run's limit
  core::Uuid session;
  std::shared_ptr<router_client::RouterAccess> account;  // none: accounts off
};

struct ReadyTurn {
  ChatTurn turn;
  std::shared_ptr<TurnLog> log;
};

// Ready to run, already ended by set-up (a failure recorded in the chat), or an error text.
using Setup = std::variant<ReadyTurn, TurnResponse, std::string>;

struct SetupEnv {
  StoreAccess* store = nullptr;
  Resources resources;
  TurnSinks sinks;
  std::function<bool(const core::Uuid&)> has_browser_tab;
  // Builds the model provider for a model id and account (the Bedrock provider by default).
  std::function<std::expected<std::shared_ptr<core::ModelProvider>, std::string>(
      std::string_view model, std::shared_ptr<router_client::RouterAccess> account)>
      provider;
  std::vector<std::shared_ptr<core::Tool>> added_tools;
};

Setup set_up_turn(TurnRequest request, const SetupEnv& env);

}  // namespace bramble::turn
