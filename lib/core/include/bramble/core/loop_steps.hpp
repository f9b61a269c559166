#pragma once
// The recurring steps of the agent loop, each appending its events to the turn's session
// through the session store. Every append can fail; the step then returns that error, and
// events appended before it stay.
#include "bramble/core/event.hpp"
#include "bramble/core/failure.hpp"
#include "bramble/core/interfaces.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace bramble::core {

// Appends the buffered assistant text as one event and empties the buffer; nothing when empty.
std::expected<void, Failure> flush_assistant_text(SessionStore& store, const Uuid& session, std::string& buffer);

// A call that names no tool, fails its schema or is refused before it runs:
// tool_result {ok false, content {"error": message}}.
std::expected<void, Failure> append_invalid_call(SessionStore& store, const Uuid& session, std::string_view call_id,
                                                 std::string_view message);

// An approved call that started but has no result: tool_result {ok false, unknown outcome}.
std::expected<void, Failure> append_unknown_outcome(SessionStore& store, const Uuid& session,
                                                    std::string_view call_id, std::string_view check);

// The project-effect events of a successful call (memory, task list, files), right after its
// tool_result. A missing or mistyped member gives no event.
std::expected<void, Failure> log_side_effects(SessionStore& store, const Uuid& session, std::string_view tool,
                                              const ToolResult& result);

// Whole milliseconds since `start`.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// The step notes near the end of a turn's step budget; the last step loses every tool.
void apply_step_budget(ModelRequest& request, std::uint32_t step, std::uint32_t limit);

// A call ran but its tool_result could not be appended: tries once more to record an unknown
// outcome and returns the error to hand back in place of the result.
Failure unsaved_result(SessionStore& store, const Uuid& session, std::string_view call_id, const Tool* tool,
                       const Failure& append_error);

// What a failed model call becomes in the turn's error event and its end.
struct ProviderFailureSummary {
  std::optional<std::string> request_id;
  TurnEndReason reason = TurnEndReason::error;
  ErrorKind kind = ErrorKind::provider;
};
ProviderFailureSummary provider_failure(const Failure& error);

}  // namespace bramble::core
