/*
 * Runs a tool call through pre-call hooks and then the tool itself, recording each step in the
 * session store. pre_tool_call asks each hook in turn, logs decisions that produce a record, and
 * gathers a denial, approval reasons or rewritten arguments. execute_call writes ExecutionStarted,
 * execute_and_record runs the tool under the stop token and appends its ToolResult, and side
 * effects are logged last. A store failure at any step ends the sequence and is returned.
 */
#include "bramble/core/tool_execution.hpp"

#include "bramble/core/context.hpp"
#include "bramble/core/loop_steps.hpp"
#include "bramble/core/projection.hpp"

#include <algorithm>

namespace bramble::core {

using nlohmann::json;

// Hooks run in order, each on the payload as rewritten so far, so a rewrite changes what later
// hooks see. A deny returns at once with the current arguments and skips the remaining hooks. Null
// hooks are skipped.
std::expected<PreToolCall, Failure> pre_tool_call(HookCtx ctx, std::span<const std::shared_ptr<Hook>> hooks,
                                                  SessionStore& store, std::stop_token stop) {
  PreToolCall result;
  for (const auto& hook : hooks) {
    if (!hook) continue;
    HookDecision decision = hook->on(HookPoint::pre_tool_call, ctx, stop);
    // The decision is recorded before it is acted on, so a deny is logged as well.
    if (auto record = decision.to_record(ctx.payload)) {
      Event::HookDecision event{HookPoint::pre_tool_call, ctx.call_id, std::move(*record), std::nullopt};
      if (auto appended = store.append(ctx.session, std::move(event)); !appended) {
        return std::unexpected(appended.error());
      }
    }
    switch (decision.type) {
      case HookDecision::Type::allow:
        break;
      case HookDecision::Type::deny:
        result.denial = decision.reason;
        result.arguments = std::move(ctx.payload);
        return result;
      case HookDecision::Type::require_approval:
        // Duplicate approval reasons are kept once, in first-seen order.
        if (std::ranges::find(result.approval_reasons, decision.reason) == result.approval_reasons.end()) {
          result.approval_reasons.push_back(decision.reason);
        }
        break;
      case HookDecision::Type::rewrite:
        ctx.payload = std::move(decision.value);
        break;
    }
  }
  result.arguments = std::move(ctx.payload);
  return result;
}

json stopped_outcome(std::string_view check) {
  return outcome_unknown_because("the user pressed Stop while this action was running, before it finished",
                                 "It will not run again by itself.", check);
}

std::expected<std::optional<ToolResult>, Failure> execute_and_record(std::string_view call_id, json args, Tool& tool,
                                                                     const ToolCtx& ctx, SessionStore& store,
                                                                     std::stop_token stop, const Uuid& session) {
  // outcome is empty when the stop cut the call short. Otherwise it holds the tool's own
  // success-or-error result.
  auto outcome = unless_stopped(stop, [&](std::stop_token token) { return tool.call(ctx, std::move(args), token); });
  if (!outcome) {
    // A stopped call is recorded as not ok with an unknown outcome built from the tool's outcome
    // check. It is returned as an empty optional rather than a failure.
    Event::ToolResult stopped{std::string(call_id), false, stopped_outcome(tool.outcome_check()), {}};
    if (auto appended = store.append(session, std::move(stopped)); !appended) {
      return std::unexpected(unsaved_result(store, session, call_id, &tool, appended.error()));
    }
    return std::optional<ToolResult>{};
  }
  // A tool error becomes a not-ok result whose content carries the error message.
  ToolResult result = *outcome ? std::move(**outcome) : ToolResult{json{{"error", outcome->error().message}}, {}, false};
  // Only the capped copy is stored. The caller still receives the full uncapped result.
  ToolResult capped = cap_tool_result(result);
  Event::ToolResult event{std::string(call_id), capped.ok, std::move(capped.content), std::move(capped.provenance)};
  if (auto appended = store.append(session, std::move(event)); !appended) {
    return std::unexpected(unsaved_result(store, session, call_id, &tool, appended.error()));
  }
  return std::optional<ToolResult>{std::move(result)};
}

std::expected<CallEnd, Failure> execute_call(std::string_view call_id, json args, Tool& tool, const ToolCtx& ctx,
                                             const Deps& deps, std::stop_token stop, const Uuid& session) {
  SessionStore& store = *deps.store;
  // ExecutionStarted is written before the tool runs, so close_approved_calls can tell a call that
  // may have run from one that never started.
  if (auto appended = store.append(session, Event::ExecutionStarted{std::string(call_id)}); !appended) {
    return std::unexpected(appended.error());
  }
  auto result = execute_and_record(call_id, std::move(args), tool, ctx, store, stop, session);
  if (!result) return std::unexpected(result.error());
  // A stopped call skips side-effect logging and ends as CallEnd::stopped.
  if (!*result) return CallEnd::stopped;
  if (auto logged = log_side_effects(store, session, tool.spec().name, **result); !logged) {
    return std::unexpected(logged.error());
  }
  return CallEnd::finished;
}

}  // namespace bramble::core
