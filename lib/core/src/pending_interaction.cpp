// Settling, at the start of a turn, the question or approval the previous turn left waiting.
#include "bramble/core/agent_loop.hpp"
#include "bramble/core/arguments.hpp"
#include "bramble/core/loop_steps.hpp"
#include "bramble/core/question.hpp"
#include "bramble/core/tool_execution.hpp"

#include <unordered_set>

namespace bramble::core {
namespace {

using nlohmann::json;

// Used as the failed result when an approved request has no stored args, so there is nothing exact
// to run.
constexpr std::string_view kRaisedByEarlierVersion =
    "This approval was raised by an earlier version of Tidemark and cannot run exactly as its card showed, so nothing "
    "ran. Ask again.";

using Stage = std::expected<std::optional<TurnOutcome>, Failure>;
// A Stage is one of three things: an error when reading or saving fails, an empty optional that
// lets the turn go on, or an outcome that ends the turn now. kGoOn is the empty case.
const Stage kGoOn = std::optional<TurnOutcome>{};

// Turns an append result into a Stage: either its error or the signal to go on.
Stage go_on_unless(std::expected<void, Failure> appended) {
  if (!appended) return std::unexpected(appended.error());
  return kGoOn;
}

Stage settle_approval(const Session& session, const Deps& deps, std::stop_token stop,
                      std::span<const EventRecord> records, const Event::ApprovalRequested& request) {
  SessionStore& store = *deps.store;
  const Event::ApprovalResolved* resolution = nullptr;
  // Walks from the newest record, so the latest resolution for this id is the one used.
  for (auto record = records.rbegin(); record != records.rend() && !resolution; ++record) {
    if (auto* resolved = record->event.get_if<Event::ApprovalResolved>(); resolved && resolved->id == request.id) {
      resolution = resolved;
    }
  }
  // With no resolution yet, the turn stops and keeps waiting for the user's decision.
  if (!resolution) return std::optional<TurnOutcome>{TurnOutcome{0, TurnEndReason::awaiting_approval}};
  if (!resolution->approved) {
    // A denial answers the call with a failed result, and the turn continues.
    Event::ToolResult denied{request.id, false, json{{"denied", true}, {"policy", "user denied approval"}}, {}};
    if (auto appended = store.append(session.id, std::move(denied)); !appended) {
      return std::unexpected(appended.error());
    }
    return kGoOn;
  }

  std::shared_ptr<Tool> tool = find_tool(deps.tools, request.kind);
  bool started = false;
  // Any ExecutionStarted record for this id counts, from any earlier turn.
  for (const auto& record : records) {
    if (auto* s = record.event.get_if<Event::ExecutionStarted>(); s && s->id == request.id) started = true;
  }
  if (started) {
    // It began to run in an earlier turn and its result was never saved: never run it twice.
    std::string check = tool ? tool->outcome_check() : std::string(kDefaultOutcomeCheck);
    return go_on_unless(append_unknown_outcome(store, session.id, request.id, check));
  }
  // These checks come after the started check, so a call that already began is never run again,
  // even when its args or its tool are gone.
  if (!request.args) return go_on_unless(append_invalid_call(store, session.id, request.id, kRaisedByEarlierVersion));
  if (!tool) {
    return go_on_unless(append_invalid_call(
        store, session.id, request.id,
        "The approved tool " + request.kind +
            " is no longer available, so nothing ran. Check the connection in Settings, then ask again."));
  }
  json args = *request.args;
  // A choice made on the approval card narrows the stored args through the tool. A narrowing error
  // or a refusal from check_tool_call becomes the call's result instead of a run.
  if (resolution->choice) {
    auto narrowed = tool->narrow(args, *resolution->choice);
    if (!narrowed) return go_on_unless(append_invalid_call(store, session.id, request.id, narrowed.error().message));
    args = std::move(*narrowed);
  }
  if (auto refusal = check_tool_call(*tool, args)) {
    return go_on_unless(append_invalid_call(store, session.id, request.id, *refusal));
  }
  // Cancellation seen before running ends the turn with this call listed, and nothing executes.
  if (stop.stop_requested()) {
    const std::string ids[] = {request.id};
    auto ended = end_cancelled_turn(store, session.id, ids, 0);
    if (!ended) return std::unexpected(ended.error());
    return std::optional<TurnOutcome>{*ended};
  }
  const std::string name = tool->spec().name;
  ToolCtx ctx{session.root, session.linked, CallRef{request.id, name},
              Approval{request.id, name, request.resolved, resolution->choice}, session.id};
  auto ran = execute_call(request.id, std::move(args), *tool, ctx, deps, stop, session.id);
  if (!ran) return std::unexpected(ran.error());
  // A run stopped midway ends the turn as cancelled; any other end lets the turn continue.
  if (*ran == CallEnd::stopped) {
    if (auto appended = store.append(session.id, Event::TurnEnded{TurnEndReason::cancelled}); !appended) {
      return std::unexpected(appended.error());
    }
    return std::optional<TurnOutcome>{TurnOutcome{0, TurnEndReason::cancelled}};
  }
  return kGoOn;
}

Stage settle_question(const Session& session, const Deps& deps, std::span<const EventRecord> records,
                      const Event::QuestionAsked& asked) {
  // Unless the question's resolution is Settled, the turn waits for the user.
  auto resolution = question::resolution(records, asked.id, asked.card);
  auto* settled = std::get_if<question::Settled>(&resolution);
  if (!settled) return std::optional<TurnOutcome>{TurnOutcome{0, TurnEndReason::awaiting_user}};
  Event::ToolResult result{asked.id, settled->ok, std::move(settled->content), {}};
  if (auto appended = deps.store->append(session.id, std::move(result)); !appended) {
    return std::unexpected(appended.error());
  }
  return kGoOn;
}

}  // namespace

std::expected<std::optional<TurnOutcome>, Failure> resolve_pending_interaction(const Session& session,
                                                                               const Deps& deps,
                                                                               std::stop_token stop) {
  // Reads every record from the start, so the answered ids cover all earlier turns.
  auto records = deps.store->read(session.id, 0);
  if (!records) return std::unexpected(records.error());
  std::unordered_set<std::string> answered;
  for (const auto& record : *records) {
    // Approvals and questions are matched against ToolResult ids, so any result with the same id
    // marks a card answered.
    if (auto* result = record.event.get_if<Event::ToolResult>()) answered.insert(result->id);
  }
  // Only the newest open card is settled; older open ones wait until they are the newest.
  for (auto record = records->rbegin(); record != records->rend(); ++record) {
    if (auto* request = record->event.get_if<Event::ApprovalRequested>(); request && !answered.contains(request->id)) {
      return settle_approval(session, deps, stop, *records, *request);
    }
    if (auto* asked = record->event.get_if<Event::QuestionAsked>(); asked && !answered.contains(asked->id)) {
      return settle_question(session, deps, *records, *asked);
    }
  }
  // With no open card, the turn proceeds as usual.
  return kGoOn;
}

}  // namespace bramble::core
