#pragma once
// Saved tasks (a prompt run in a new chat, or the refresh of one dashboard) and their runs, in
// the scheduled_tasks and task_runs tables. Instants are stored as UTC text with whole seconds
// and "Z", so that ordering and MAX on those columns are chronological.
#include <bramble/core/time.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bramble/store/error.hpp"
#include "bramble/store/planning.hpp"
#include "bramble/store/schedule.hpp"

namespace bramble::store::tasks {

struct RunLimits {
  std::uint32_t max_steps = 40;
  std::uint32_t max_minutes = 30;
  bool operator==(const RunLimits&) const = default;
};

struct TaskKind {
  std::optional<std::string> dashboard;  // none: a prompt task; else the refresh of this dashboard
  bool operator==(const TaskKind&) const = default;
};

struct ScheduledTask {
  std::string task_id;
  std::string project_id;
  std::string project_root;
  TaskKind kind;
  std::string name;
  std::string prompt;
  std::optional<schedule::Schedule> schedule;
  bool enabled = true;
  bool shared = false;
  CatchUp catch_up;
  nlohmann::json grants = nlohmann::json::object();
  RunLimits limits;
  nlohmann::json state;  // null for a new task
  core::UtcTime active_since{};
  core::UtcTime created_at{};
  core::UtcTime updated_at{};

  std::optional<schedule::Schedule> active_schedule() const { return enabled ? schedule : std::nullopt; }
  bool operator==(const ScheduledTask&) const = default;
};

enum class RunStatus : std::uint8_t { queued, running, done, nothing_new, partial, blocked, failed, skipped };
std::string_view status_text(RunStatus status);
std::optional<RunStatus> status_from_text(std::string_view text);
std::optional<RunOrigin> origin_from_text(std::string_view text);

struct TaskRun {
  std::string run_id;
  std::string task_id;
  RunOrigin origin = RunOrigin::schedule;
  core::UtcTime scheduled_for{};
  std::optional<core::UtcTime> started_at;
  std::optional<core::UtcTime> ended_at;
  std::optional<std::string> session_id;
  std::optional<std::string> project_id;
  RunStatus status = RunStatus::queued;
  std::optional<std::string> reason;
  std::optional<std::string> summary;
  std::uint64_t tokens_in = 0;
  std::uint64_t tokens_out = 0;

  // A new run with a fresh UUID v4 id, the slot's fraction of a second dropped.
  static TaskRun make(std::string task_id, RunOrigin origin, core::UtcTime slot, RunStatus status);
  static TaskRun skipped(std::string task_id, core::UtcTime slot, std::string reason);
  bool operator==(const TaskRun&) const = default;
};

// "2026-03-01T09:00:00Z": whole seconds, fraction dropped.
std::string instant_text(core::UtcTime time);
std::string write_limits(const RunLimits& limits);
std::expected<RunLimits, std::string> read_limits(std::string_view text);

}  // namespace bramble::store::tasks
