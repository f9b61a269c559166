/*
 * Translates the event, error-kind, turn-end-reason, hook-point and hook-decision enums to and
 * from their wire names using parallel constexpr arrays, where the name at position i belongs to
 * the enumerator whose numeric value is i. Forward lookups index the array directly with no range
 * check, so they need a valid enumerator. Reverse lookups scan linearly and report failure through
 * std::optional, except error kinds, which fall back to unknown. The event reader uses these names
 * to match tags and to word its error messages.
 */
#include "bramble/core/event.hpp"

#include <array>

namespace bramble::core {
namespace {

// Snake_case tags as written in an event's type member; the array is sized by kEventKindCount, so
// a list longer than that fails to compile.
constexpr std::array<std::string_view, kEventKindCount> kTags = {
    "session_started",   "user_message",      "session_renamed",     "scheduled_run_started",
    "task_run_started",  "skill_invoked",     "assistant_text",      "assistant_thinking",
    "assistant_reasoning", "model_request_prepared", "tool_call",    "tool_result",
    "hook_decision",     "approval_requested", "approval_resolved",  "execution_started",
    "question_asked",    "question_answered", "task_list_updated",   "file_staged",
    "file_written",      "file_renamed",      "file_trashed",        "memory_updated",
    "outside_content_loaded", "usage",        "compaction",          "error",
    "turn_ended",        "session_ended",
};

// PascalCase kind names in the same order as kTags, used where decode messages name the event
// variant.
constexpr std::array<std::string_view, kEventKindCount> kKinds = {
    "SessionStarted",   "UserMessage",      "SessionRenamed",     "ScheduledRunStarted",
    "TaskRunStarted",   "SkillInvoked",     "AssistantText",      "AssistantThinking",
    "AssistantReasoning", "ModelRequestPrepared", "ToolCall",     "ToolResult",
    "HookDecision",     "ApprovalRequested", "ApprovalResolved",  "ExecutionStarted",
    "QuestionAsked",    "QuestionAnswered", "TaskListUpdated",    "FileStaged",
    "FileWritten",      "FileRenamed",      "FileTrashed",        "MemoryUpdated",
    "OutsideContentLoaded", "Usage",        "Compaction",         "Error",
    "TurnEnded",        "SessionEnded",
};

// The final entry is the fallback: error_kind_from_name never compares against it and returns it
// for every unmatched name.
constexpr std::array<std::string_view, 14> kErrorKinds = {
    "provider", "network", "server_busy", "server_error", "model_unavailable", "too_many_replies", "interrupted",
    "reply_cut_short", "account", "context_overflow", "pre_model_policy", "images", "turn_setup", "unknown",
};

constexpr std::array<std::string_view, 7> kReasons = {
    "complete", "awaiting_approval", "awaiting_user", "limit", "cancelled", "error", "account_blocked",
};
// Alternate spellings for the first six reasons, index-aligned with kReasons; account_blocked has
// no entry here, so only its snake_case form parses.
constexpr std::array<std::string_view, 6> kCapitalisedReasons = {
    "Complete", "AwaitingApproval", "AwaitingUser", "Limit", "Cancelled", "Error",
};

constexpr std::array<std::string_view, 3> kHookPoints = {"session_turn_start", "pre_model_call", "pre_tool_call"};
constexpr std::array<std::string_view, 4> kDecisionTypes = {"allow", "deny", "require_approval", "rewrite"};

}  // namespace

std::string_view tag_name(EventTag tag) { return kTags[static_cast<std::size_t>(tag)]; }
std::string_view kind_name(EventTag tag) { return kKinds[static_cast<std::size_t>(tag)]; }
std::span<const std::string_view> all_tag_names() { return kTags; }

// Linear scan; for example "tool_call" sits at index 10 and yields the EventTag whose value is 10.
std::optional<EventTag> tag_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kTags.size(); ++i)
    if (kTags[i] == name) return static_cast<EventTag>(i);
  return std::nullopt;
}

std::string_view error_kind_name(ErrorKind kind) { return kErrorKinds[static_cast<std::size_t>(kind)]; }

// The bound i + 1 < size stops before the last entry, so only the first 13 names are compared;
// "network" yields value 1.
ErrorKind error_kind_from_name(std::string_view name) {
  // "unknown" itself, like any unfamiliar name, reads as unknown.
  for (std::size_t i = 0; i + 1 < kErrorKinds.size(); ++i)
    if (kErrorKinds[i] == name) return static_cast<ErrorKind>(i);
  return ErrorKind::unknown;
}

std::string_view turn_end_reason_name(TurnEndReason reason) { return kReasons[static_cast<std::size_t>(reason)]; }

// Snake_case names are tried first, then the capitalised ones; "Limit" matches index 3 of the
// second list and yields the same reason as "limit".
std::optional<TurnEndReason> turn_end_reason_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kReasons.size(); ++i)
    if (kReasons[i] == name) return static_cast<TurnEndReason>(i);
  for (std::size_t i = 0; i < kCapitalisedReasons.size(); ++i)
    if (kCapitalisedReasons[i] == name) return static_cast<TurnEndReason>(i);
  return std::nullopt;
}

std::string_view hook_point_name(HookPoint point) { return kHookPoints[static_cast<std::size_t>(point)]; }

std::optional<HookPoint> hook_point_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kHookPoints.size(); ++i)
    if (kHookPoints[i] == name) return static_cast<HookPoint>(i);
  return std::nullopt;
}

std::string_view hook_decision_type_name(HookDecision::Type type) {
  return kDecisionTypes[static_cast<std::size_t>(type)];
}

}  // namespace bramble::core
