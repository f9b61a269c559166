#pragma once
// How a turn ends or pauses while some of the model's tool calls have not run: every such call
// still gets a tool_result that tells the model why it did not run and whether to call it
// again, and the endings that close the turn write their error and turn_ended after them.
#include "bramble/core/event.hpp"
#include "bramble/core/failure.hpp"
#include "bramble/core/interfaces.hpp"
#include "bramble/core/loop_steps.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace bramble::core {

// The result of one turn: the steps it took and why it ended.
struct TurnOutcome {
  std::uint32_t steps = 0;
  TurnEndReason reason = TurnEndReason::complete;
  bool operator==(const TurnOutcome&) const = default;
};

// How a failed turn is recorded: the model service's request id, the end reason (error or
// account_blocked) and the error kind.
using TurnFailure = ProviderFailureSummary;

// A tool call of the model's reply, as the loop holds it until it runs.
struct QueuedCall {
  std::string id;
  std::string name;
  nlohmann::json args;
  bool operator==(const QueuedCall&) const = default;
};

inline constexpr std::string_view kNotExecutedFailedReply =
    "Not executed: the reply failed before this call ran. Call this tool again if it is still needed.";
inline constexpr std::string_view kCancelledBeforeRun = "The user stopped this turn before the tool ran";
inline constexpr std::string_view kDeferredReason =
    "Not executed: an earlier tool call in this batch is waiting on the user. Call this tool again after the pause "
    "resolves if it is still needed.";
inline constexpr std::string_view kNotExecutedTooLong =
    "Not executed: the conversation was too long for the model, so this reply was dropped. Call this tool again if "
    "it is still needed.";

// {"cancelled": true, "reason": "The user stopped this turn before the tool ran"}
nlohmann::json cancelled_content();

// Not-executed results for the calls, then error {failure's kind, message, recoverable, its
// request id} and turn_ended {failure's reason}.
std::expected<TurnOutcome, Failure> end_failed_turn(SessionStore& store, const Uuid& session,
                                                    std::span<const QueuedCall> unrun, const TurnFailure& failure,
                                                    std::string_view message, std::uint32_t step);

// Cancelled results for the calls, then turn_ended {cancelled}.
std::expected<TurnOutcome, Failure> end_cancelled_turn(SessionStore& store, const Uuid& session,
                                                       std::span<const std::string> call_ids, std::uint32_t step);

// Deferred results for the calls queued behind one that waits on the user.
std::expected<void, Failure> defer_queued_calls(SessionStore& store, const Uuid& session,
                                                std::span<const QueuedCall> calls);

// Not-executed results for the calls of a reply dropped because the conversation was too long.
std::expected<void, Failure> close_unrun_calls(SessionStore& store, const Uuid& session,
                                               std::span<const QueuedCall> calls);

}  // namespace bramble::core
