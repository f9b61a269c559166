#pragma once
// Running one tool call that the loop found valid or that the user approved: the pre-tool-call
// hooks, the run itself raced against the user's Stop, the recorded result and the side
// effects the result describes.
#include "bramble/core/event.hpp"
#include "bramble/core/failure.hpp"
#include "bramble/core/interfaces.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace bramble::core {

// Runs `work(stop)` unless the Stop is already pressed, and gives nothing when the Stop is
// pressed once it returns: a Stop that is pressed always wins over work that is also done.
template <class Work>
auto unless_stopped(std::stop_token stop, Work&& work) -> std::optional<std::invoke_result_t<Work, std::stop_token>> {
  if (stop.stop_requested()) return std::nullopt;
  auto output = std::forward<Work>(work)(stop);
  if (stop.stop_requested()) return std::nullopt;
  return output;
}

// What the pre-tool-call hooks made of a call.
struct PreToolCall {
  std::vector<std::string> approval_reasons;  // in hook order, each text once
  std::optional<std::string> denial;          // the reason of the hook that denied it
  nlohmann::json arguments;                   // after every rewrite
};

// Asks each hook in order about the call in `ctx` (its payload is the call's arguments),
// recording each decision that has a record. A denial stops the asking.
std::expected<PreToolCall, Failure> pre_tool_call(HookCtx ctx, std::span<const std::shared_ptr<Hook>> hooks,
                                                  SessionStore& store, std::stop_token stop);

// The content for a call the user stopped while it ran.
nlohmann::json stopped_outcome(std::string_view check);

// Runs the tool and records its tool_result (capped to what one result may add). Gives the
// tool's whole result, none when the Stop ended the run (its outcome-unknown result is
// recorded), or the error of a result that could not be recorded.
std::expected<std::optional<ToolResult>, Failure> execute_and_record(std::string_view call_id, nlohmann::json args,
                                                                     Tool& tool, const ToolCtx& ctx,
                                                                     SessionStore& store, std::stop_token stop,
                                                                     const Uuid& session);

enum class CallEnd { finished, stopped };

// The loop's run of one call: execution_started right before the tool runs (so that a call
// interrupted by a crash is never reported as one that did not happen), the run and its
// result, then the side-effect events of a finished call.
std::expected<CallEnd, Failure> execute_call(std::string_view call_id, nlohmann::json args, Tool& tool,
                                             const ToolCtx& ctx, const Deps& deps, std::stop_token stop,
                                             const Uuid& session);

}  // namespace bramble::core
