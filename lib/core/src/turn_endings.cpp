/*
 * Writes the closing events of a turn to the session store. Calls that will not run get
 * placeholder ToolResults, and failed or cancelled turns then get their ending events. Each
 * function appends in a fixed order and stops at the first failed append, returning that error, so
 * events written before it remain in the store.
 */
#include "bramble/core/turn_endings.hpp"

namespace bramble::core {
namespace {

using nlohmann::json;

// Wraps store.append so that callers see only success or the store's failure.
std::expected<void, Failure> append(SessionStore& store, const Uuid& session, Event event) {
  if (auto appended = store.append(session, std::move(event)); !appended) return std::unexpected(appended.error());
  return {};
}

// Every call gets the same content and is marked not ok. Calls before a failed append stay
// written.
std::expected<void, Failure> append_results(SessionStore& store, const Uuid& session,
                                            std::span<const QueuedCall> calls, const json& content) {
  for (const auto& call : calls) {
    if (auto appended = append(store, session, Event::ToolResult{call.id, false, content, {}}); !appended) {
      return appended;
    }
  }
  return {};
}

}  // namespace

json cancelled_content() { return json{{"cancelled", true}, {"reason", kCancelledBeforeRun}}; }

// The order is: results for unrun calls, then the Error event with the given message, then
// TurnEnded with the failure's reason. The outcome carries the step number and that reason.
std::expected<TurnOutcome, Failure> end_failed_turn(SessionStore& store, const Uuid& session,
                                                    std::span<const QueuedCall> unrun, const TurnFailure& failure,
                                                    std::string_view message, std::uint32_t step) {
  const json content{{"not_executed", true}, {"reason", kNotExecutedFailedReply}};
  if (auto written = append_results(store, session, unrun, content); !written) return std::unexpected(written.error());
  Event::Error error{failure.kind, std::string(message), true, failure.request_id};
  if (auto appended = append(store, session, std::move(error)); !appended) return std::unexpected(appended.error());
  if (auto appended = append(store, session, Event::TurnEnded{failure.reason}); !appended) {
    return std::unexpected(appended.error());
  }
  return TurnOutcome{step, failure.reason};
}

// Takes bare call ids instead of queued calls. Each id gets cancelled_content, and TurnEnded is
// always cancelled.
std::expected<TurnOutcome, Failure> end_cancelled_turn(SessionStore& store, const Uuid& session,
                                                       std::span<const std::string> call_ids, std::uint32_t step) {
  const json content = cancelled_content();
  for (const auto& id : call_ids) {
    if (auto appended = append(store, session, Event::ToolResult{id, false, content, {}}); !appended) {
      return std::unexpected(appended.error());
    }
  }
  if (auto appended = append(store, session, Event::TurnEnded{TurnEndReason::cancelled}); !appended) {
    return std::unexpected(appended.error());
  }
  return TurnOutcome{step, TurnEndReason::cancelled};
}

// Only closes the given calls with a deferred marker. No TurnEnded is written.
std::expected<void, Failure> defer_queued_calls(SessionStore& store, const Uuid& session,
                                                std::span<const QueuedCall> calls) {
  return append_results(store, session, calls, json{{"deferred", true}, {"reason", kDeferredReason}});
}

// Only closes the given calls with a not-executed marker. No TurnEnded is written.
std::expected<void, Failure> close_unrun_calls(SessionStore& store, const Uuid& session,
                                               std::span<const QueuedCall> calls) {
  return append_results(store, session, calls, json{{"not_executed", true}, {"reason", kNotExecutedTooLong}});
}

}  // namespace bramble::core
