#include "bramble/turn/compose.hpp"

#include <algorithm>
#include <iostream>

namespace bramble::turn {
namespace {

constexpr std::string_view kApprovalModeKey = "settings.approval_mode";
// The memory text of a project that has none yet. Sealed memory is read by the project-files
// component; until it is part of the build every project reads as having this text.
constexpr std::string_view kDefaultMemory = "# Project facts\n\n# Preferences\n";

// The tool families of this build, in offering order. Families whose components are not part
// of the build offer nothing.
std::vector<std::shared_ptr<core::Tool>> tool_set(Kind, const ComposeInput&) { return {}; }

// The hook chain for the kind. The policy hooks join when their component is part of the build.
std::vector<std::shared_ptr<core::Hook>> hook_chain(Kind, bool, const std::shared_ptr<core::SessionStore>&) {
  return {};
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
  deps.hooks = hook_chain(caller.kind, strict, chat.log);
  deps.provider = std::move(*provider);
  deps.store = chat.log;
  deps.images = nullptr;
  deps.max_steps = steps;
  deps.max_output_tokens = kOutputTokens;
  core::Session session{chat.root, chat.folders, std::move(*prompt), chat.session_id};
  return ChatTurn{std::move(session), chat.project_id, std::move(deps)};
}

}  // namespace bramble::turn
