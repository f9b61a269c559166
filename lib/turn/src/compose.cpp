#include "bramble/turn/compose.hpp"

#include <bramble/hooks/chain.hpp>
#include <bramble/search/tools.hpp>
#include <bramble/search/web.hpp>

#include <algorithm>
#include <iostream>

namespace bramble::turn {
namespace {

constexpr std::string_view kApprovalModeKey = "settings.approval_mode";
// The memory text of a project that has none yet. Sealed memory is read by the project-files
// component; until it is part of the build every project reads as having this text.
constexpr std::string_view kDefaultMemory = "# Project facts\n\n# Preferences\n";

// The tool families of this build, in offering order. The families whose components are not
// part of the build yet (project files and memory, Word documents, images, past chats, the
// browser, mail and calendar, remote tool servers, dashboards) offer nothing.
std::vector<std::shared_ptr<core::Tool>> tool_set(Kind kind, const ComposeInput& input) {
  std::vector<std::shared_ptr<core::Tool>> tools;
  if (kind == Kind::Recipe) return tools;
  // Web research: web_search and read_web_page when the stored switch is on, else
  // request_web_research alone; the switch is asked once now.
  auto web = search::web_research_tools(input.caller.chat.router, search::stored_switch(input.store),
                                        input.caller.chat.log);
  tools.insert(tools.end(), web.begin(), web.end());
  return tools;
}

std::vector<std::shared_ptr<core::Hook>> hook_chain(const Caller& caller, bool strict) {
  hooks::ChainInputs in;
  in.kind = caller.kind == Kind::Chat ? hooks::TurnKind::chat
            : caller.kind == Kind::TaskRun ? hooks::TurnKind::task_run
                                           : hooks::TurnKind::recipe;
  in.strict = strict;
  in.store = caller.chat.log;
  in.dashboard_path = caller.dashboard;
  return hooks::hook_chain(in);
}

}  // namespace

bool strict_mode(const store::Result<std::optional<std::string>>& setting) {
  if (!setting) {
    std::cerr << "approvals: could not read the approval mode, so this turn uses strict\n";
    return true;
  }
  return setting->has_value() && **setting == "strict";
}

bool strict_approvals(store::SqliteStore& store) { return strict_mode(store.kv_get(kApprovalModeKey)); }

std::uint32_t task_run_steps(std::uint32_t max_steps) { return std::clamp<std::uint32_t>(max_steps, 1, 200); }

std::expected<ChatTurn, ComposeError> compose_turn(ComposeInput input) {
  Caller& caller = input.caller;
  if (caller.kind == Kind::Recipe) {
    return std::unexpected(ComposeError{ComposeError::Stage::Tools, "A chat turn composed as a recipe"});
  }
  Chat& chat = caller.chat;
  auto prompt = system_prompt(caller.kind, chat.root, chat.folders, input.resources.skills, kDefaultMemory);
  if (!prompt) return std::unexpected(ComposeError{ComposeError::Stage::Context, prompt.error()});
  auto provider = chat.provider ? chat.provider() : std::unexpected(std::string("no model provider"));
  if (!provider) return std::unexpected(ComposeError{ComposeError::Stage::Context, provider.error()});

  std::vector<std::shared_ptr<core::Tool>> tools = tool_set(caller.kind, input);
  tools.insert(tools.end(), input.added_tools.begin(), input.added_tools.end());
  // The connected accounts' section and the run's preamble follow the wrapped memory.
  if (caller.preamble) *prompt += *caller.preamble;
  const bool strict = strict_approvals(*input.store);

  std::uint32_t steps = kChatSteps;
  if (caller.kind == Kind::TaskRun) {
    steps = task_run_steps(caller.max_steps);
  } else if (input.has_browser_tab && input.has_browser_tab(chat.session_id)) {
    steps = kChatStepsWithBrowserTab;
  }

  core::Deps deps;
  deps.tools = std::move(tools);
  deps.hooks = hook_chain(caller, strict);
  deps.provider = std::move(*provider);
  deps.store = chat.log;
  deps.images = nullptr;
  deps.max_steps = steps;
  deps.max_output_tokens = kOutputTokens;
  core::Session session{chat.root, chat.folders, std::move(*prompt), chat.session_id};
  return ChatTurn{std::move(session), chat.project_id, std::move(deps)};
}

}  // namespace bramble::turn
