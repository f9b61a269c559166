/*
 * Gives the agent loop small steps that append events to a SessionStore, each returning
 * std::expected so a failed append reaches the caller. The steps flush buffered assistant text
 * into one event and answer tool calls with failed results for refused or unknown outcomes. They
 * also log side-effect events from successful results. apply_step_budget adds a late-step note to
 * a request and can strip its tools; unsaved_result reports and retries when a call's result could
 * not be stored. provider_failure maps a failure chain to a turn end reason and error kind.
 */
#include "bramble/core/loop_steps.hpp"

#include "bramble/core/diagnostics.hpp"
#include "bramble/core/effects.hpp"
#include "bramble/core/projection.hpp"

#include <limits>

namespace bramble::core {
namespace {

using nlohmann::json;

std::expected<void, Failure> append(SessionStore& store, const Uuid& session, Event event) {
  if (auto appended = store.append(session, std::move(event)); !appended) return std::unexpected(appended.error());
  return {};
}

}  // namespace

std::expected<void, Failure> flush_assistant_text(SessionStore& store, const Uuid& session, std::string& buffer) {
  if (buffer.empty()) return {};
  // Moving out and then clearing leaves the caller's buffer empty even when the append fails,
  // since a moved-from string is only guaranteed to be valid, not empty.
  std::string text = std::move(buffer);
  buffer.clear();
  return append(store, session, Event::AssistantText{std::move(text)});
}

std::expected<void, Failure> append_invalid_call(SessionStore& store, const Uuid& session, std::string_view call_id,
                                                 std::string_view message) {
  // The call is answered as failed with content {"error": message}, so it counts as settled
  // without running.
  return append(store, session, Event::ToolResult{std::string(call_id), false, json{{"error", message}}, {}});
}

std::expected<void, Failure> append_unknown_outcome(SessionStore& store, const Uuid& session,
                                                    std::string_view call_id, std::string_view check) {
  return append(store, session, Event::ToolResult{std::string(call_id), false, unknown_outcome(check), {}});
}

std::expected<void, Failure> log_side_effects(SessionStore& store, const Uuid& session, std::string_view tool,
                                              const ToolResult& result) {
  // Only successful results carry side effects. Events are appended in order, and the first failed
  // append stops the rest while earlier ones stay stored.
  if (!result.ok) return {};
  for (auto& event : effect_events(tool, result.content)) {
    if (auto appended = append(store, session, std::move(event)); !appended) return appended;
  }
  return {};
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Clamps a negative span to zero before the cast to an unsigned millisecond count.
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void apply_step_budget(ModelRequest& request, std::uint32_t step, std::uint32_t limit) {
  // Example with limit 10: step 7 leaves 3 and adds nothing, and step 8 leaves 2 and adds the
  // warning note. Step 10 or more leaves 0, which removes every tool and adds the final-step note.
  std::uint32_t remaining = limit > step ? limit - step : 0;
  if (remaining >= 3) return;
  std::string note;
  if (remaining > 0) {
    note = "[Step budget: " + std::to_string(step) + " of " + std::to_string(limit) + " steps used, " +
           std::to_string(remaining) +
           " remaining. Stop broadening the research: finish with what you have, and treat facts already confirmed by "
           "an authoritative source as settled.]";
  } else {
    request.tools.clear();
    note = "[Step budget: this is the final step of " + std::to_string(limit) +
           " for this reply. Tools are no longer available. Give your best-supported answer now from the research "
           "above, citing the sources you already have, and say plainly if anything is still unverified.]";
  }
  // The note goes last, as a user message, so it is the newest text the model reads.
  request.messages.push_back(message_of("user", MessagePart::Text{std::move(note)}));
}

Failure unsaved_result(SessionStore& store, const Uuid& session, std::string_view call_id, const Tool* tool,
                       const Failure& append_error) {
  const std::vector<std::pair<std::string, std::string>> fields{
      {"chat", session.to_string()}, {"call", std::string(call_id)}, {"error", append_error.chain_text()}};
  diagnose(DiagnosticLevel::error, "bramble_core", "a call ran and its result could not be saved; its outcome is unknown",
           fields);
  std::string check = tool ? tool->outcome_check() : std::string(kDefaultOutcomeCheck);
  json content = outcome_unknown_because("this action ran, but Tidemark could not save its result",
                                         "It will not run again by itself.", check);
  // A single second attempt to answer the call, so it is not left open in the session.
  if (store.append(session, Event::ToolResult{std::string(call_id), false, content, {}})) {
    diagnose(DiagnosticLevel::warning, "bramble_core", "saved the unknown outcome on a second try", fields);
  } else {
    diagnose(DiagnosticLevel::error, "bramble_core", "the unknown outcome could not be saved either", fields);
  }
  // The caller gets a failure whether or not the second save worked. It carries the original
  // append error, with the content's error text added as context.
  return append_error.context(content["error"].get<std::string>());
}

ProviderFailureSummary provider_failure(const Failure& error) {
  // AccountBlocked is checked before ModelFailure, so it wins when a chain holds both. With
  // neither, there is no request id and the kind is provider.
  if (auto* blocked = error.find<AccountBlocked>()) {
    return {blocked->request_id, TurnEndReason::account_blocked, ErrorKind::account};
  }
  if (auto* failure = error.find<ModelFailure>()) return {failure->request_id, TurnEndReason::error, failure->kind};
  return {std::nullopt, TurnEndReason::error, ErrorKind::provider};
}

}  // namespace bramble::core
