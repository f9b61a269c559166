#pragma once
// One chat turn, from the session's log as it stands to its end reason. The turn first settles
// what the previous turn left waiting (an answered question, a decided approval), then runs
// steps: each step reads the session within the context budget, projects it, lets the
// pre-model-call hooks inspect or rewrite the request, attaches pictures, streams the model's
// reply while recording it, and handles the reply's tool calls in order. A reply without tool
// calls completes the turn. Everything the turn does is appended to the session through the
// store in `Deps`, in the order the user sees it. The Stop (the stop token) is looked at first
// wherever it races with other work.
#include "bramble/core/event.hpp"
#include "bramble/core/failure.hpp"
#include "bramble/core/interfaces.hpp"
#include "bramble/core/turn_endings.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

namespace bramble::core {

inline constexpr std::uint64_t kImageBudgetPerTurn = 4500000;
inline constexpr std::string_view kAlwaysNeedsApproval = "This action always needs your approval";
inline constexpr std::string_view kTurnAlreadyRunning =
    "A reply is still being written in this chat. Wait for it to finish, or press Stop, then try again.";

// The first stage of a turn: settles the newest question or approval that has no tool_result
// yet (running an approved call once). Gives none when the steps are to begin, or the outcome
// that ends the turn at once (0 steps: awaiting_user, awaiting_approval or cancelled).
std::expected<std::optional<TurnOutcome>, Failure> resolve_pending_interaction(const Session& session,
                                                                               const Deps& deps,
                                                                               std::stop_token stop);

class DefaultAgentLoop {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  DefaultAgentLoop();
  // `clock` paces the recording of streamed text (one assistant_text per 100 ms at most).
  explicit DefaultAgentLoop(Clock clock);

  // Runs one turn. An error means a store call failed or a tool call could not be recorded;
  // the loop then wrote nothing more (no turn_ended) and the caller deals with it. A turn on
  // a chat whose turn is still running here is refused (code "turn_running") before anything
  // is read or written.
  std::expected<TurnOutcome, Failure> run_turn(const Session& session, const Deps& deps, std::stop_token stop) const;

 private:
  Clock clock_;
};

}  // namespace bramble::core
