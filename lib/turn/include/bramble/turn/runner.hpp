#pragma once
// One chat turn from the user's message to its end reason: registration for Stop, set-up on the
// blocking pool, the agent loop, and the reply with the range of sequence numbers the turn
// streamed.
#include <bramble/core/agent_loop.hpp>
#include <bramble/core/running_turns.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "bramble/turn/setup.hpp"

namespace bramble::turn {

inline constexpr std::string_view kInternalError = "Tidemark hit an internal error.";
inline constexpr std::string_view kJobPanicked = "Tidemark hit an internal error. Try again.";
inline constexpr std::string_view kNoSuchTask = "Task could not be found";

struct RunTurnArgs {
  std::string root;
  std::string project_id;
  std::optional<std::string> session_id;
  std::string turn_id;
  std::string text;
  std::vector<core::FileRef> attachments;
  std::optional<std::string> model;
  std::optional<std::string> task_id;
};

struct RunnerEnv {
  SetupEnv setup;
  std::shared_ptr<router_client::RouterAccess> account;
  core::RunningTurns* registry = nullptr;  // the process's when null
  const core::DefaultAgentLoop* loop = nullptr;
  // The turn ended (reason, or none after an error): the reply-ended notification.
  std::function<void(const core::Uuid& chat, const std::string& root, std::optional<core::TurnEndReason> reason,
                     std::chrono::milliseconds elapsed)>
      reply_ended;
  // The loop threw: the app log's turn_panicked line.
  std::function<void(const core::Uuid& chat)> panicked;
};

std::expected<TurnResponse, std::string> run_turn(const RunTurnArgs& args, const RunnerEnv& env);

}  // namespace bramble::turn
