// Saved tasks and their runs: row mapping and the store's operations on them.
#include <bramble/core/json_text.hpp>
#include <bramble/core/uuid.hpp>

#include "bramble/store/diagnostics.hpp"
#include "bramble/store/store.hpp"
#include "bramble/store/tasks.hpp"
#include "strict_json.hpp"

namespace bramble::store {

namespace tasks {

namespace {
// Texts indexed by the numeric value of RunStatus: status_text reads entry i for enumerator i, and
// status_from_text returns enumerator i for entry i, so this order must follow the enum's order.
// These are the texts stored in task_runs.status and matched by the status filters in the SQL
// below.
constexpr std::string_view kStatusTexts[] = {"queued", "running", "done",   "nothing_new",
                                             "partial", "blocked", "failed", "skipped"};
}  // namespace

// No bounds check is made, so the status must be one of the eight enumerators the array covers.
std::string_view status_text(RunStatus status) { return kStatusTexts[static_cast<std::size_t>(status)]; }

// Linear search; an unknown text gives nullopt, which run_from turns into an error.
std::optional<RunStatus> status_from_text(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kStatusTexts); ++i) {
    if (kStatusTexts[i] == text) return static_cast<RunStatus>(i);
  }
  return std::nullopt;
}

// Only these three origins are recognised, each compared through origin_text.
std::optional<RunOrigin> origin_from_text(std::string_view text) {
  for (RunOrigin origin : {RunOrigin::schedule, RunOrigin::catch_up, RunOrigin::manual}) {
    if (origin_text(origin) == text) return origin;
  }
  return std::nullopt;
}

TaskRun TaskRun::make(std::string task_id, RunOrigin origin, core::UtcTime slot, RunStatus status) {
  TaskRun run;
  // Each new run gets a fresh random UUID as run_id.
  run.run_id = core::Uuid::random().to_string();
  run.task_id = std::move(task_id);
  run.origin = origin;
  // Floored to whole seconds, matching what instant_text stores, so the slot kept in memory equals
  // the one read back: 09:00:00.75 becomes 09:00:00.
  run.scheduled_for = std::chrono::floor<std::chrono::seconds>(slot);
  run.status = status;
  return run;
}

// Skipped runs are always recorded with the schedule origin and carry the given reason.
TaskRun TaskRun::skipped(std::string task_id, core::UtcTime slot, std::string reason) {
  TaskRun run = make(std::move(task_id), RunOrigin::schedule, slot, RunStatus::skipped);
  run.reason = std::move(reason);
  return run;
}

std::string instant_text(core::UtcTime time) { return core::format_utc_seconds(time); }

// Writes both fields in a fixed order. For example, limits of 40 steps and 15 minutes give
// {"max_steps":40,"max_minutes":15}, which read_limits reads back.
std::string write_limits(const RunLimits& limits) {
  return "{\"max_steps\":" + std::to_string(limits.max_steps) + ",\"max_minutes\":" + std::to_string(limits.max_minutes) +
         "}";
}

// Reads limits strictly: duplicate keys and non-objects are refused, a missing field keeps the
// RunLimits default, and keys other than the two known ones are ignored.
std::expected<RunLimits, std::string> read_limits(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(std::string("invalid type, expected struct RunLimits"));
  RunLimits limits;
  for (auto [name, field] : {std::pair{"max_steps", &limits.max_steps}, std::pair{"max_minutes", &limits.max_minutes}}) {
    auto found = value->find(name);
    if (found == value->end()) continue;
    // is_number_unsigned rejects negatives and fractions, and the bound keeps the value within 32
    // bits, so 4294967295 is accepted and 4294967296 is refused.
    if (!found->is_number_unsigned() || found->get<std::uint64_t>() > 0xFFFFFFFFull) {
      return std::unexpected(std::string("invalid type for `") + name + "`, expected a 32-bit unsigned number");
    }
    *field = static_cast<std::uint32_t>(found->get<std::uint64_t>());
  }
  return limits;
}

}  // namespace tasks

namespace {

using tasks::RunStatus;

// Column order shared by save_task's ?1 to ?17 and task_from's indexes 0 to 16; adding or moving a
// column means changing all three together.
const std::string kTaskColumns =
    "task_id, project_id, project_root, name, prompt, schedule, enabled, catch_up, grants, limits, state, "
    "active_since, created_at, updated_at, kind, dashboard, shared";
// The same rule holds for runs: insert_run binds ?1 to ?13, and run_from reads indexes 0 to 12 in
// this order.
const std::string kRunColumns =
    "run_id, task_id, origin, scheduled_for, started_at, ended_at, session_id, status, reason, summary, tokens_in, "
    "tokens_out, project_id";

// Row values that cannot be mapped are reported as sqlite_api errors.
StoreError conversion(std::string message) { return StoreError::sqlite_api(std::move(message)); }

Result<core::UtcTime> read_time(const std::string& text) {
  auto time = core::parse_rfc3339(text);
  if (!time) return std::unexpected(StoreError::timestamp("\"" + text + "\" is not an RFC 3339 time"));
  return *time;
}

// NULL gives an empty optional, but text that is present and not RFC 3339 is an error.
Result<std::optional<core::UtcTime>> optional_time(const Statement& row, int column) {
  auto text = row.optional_text(column);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<core::UtcTime>();
  auto time = read_time(**text);
  if (!time) return std::unexpected(time.error());
  return std::optional<core::UtcTime>(*time);
}

// Uses parse_strict, so a repeated key in stored JSON is a data error.
Result<nlohmann::json> json_column(const Statement& row, int column) {
  auto text = row.text(column);
  if (!text) return std::unexpected(text.error());
  auto value = parse_strict(*text);
  if (!value) return std::unexpected(StoreError::json(JsonCategory::data, value.error()));
  return std::move(*value);
}

// The task of a row, none when this version cannot read it (with a warning).
Result<std::optional<ScheduledTask>> task_from(const Statement& row) {
  auto task_id = row.text(0);
  if (!task_id) return std::unexpected(task_id.error());
  auto read = [&]() -> Result<ScheduledTask> {
    ScheduledTask task;
    task.task_id = *task_id;
    auto kind = row.text(14);
    if (!kind) return std::unexpected(kind.error());
    auto dashboard = row.optional_text(15);
    if (!dashboard) return std::unexpected(dashboard.error());
    // A dashboard_refresh row needs a non-NULL dashboard; with NULL it falls through and, not
    // being "prompt", is treated as an unknown kind. A prompt row ignores the dashboard column.
    if (*kind == "dashboard_refresh" && *dashboard) {
      task.kind.dashboard = **dashboard;
    } else if (*kind != "prompt") {
      return std::unexpected(conversion("unknown task kind \"" + *kind + "\""));
    }
    // Columns 1 to 4 are required text. The pairs hold pointers into task, so each value is moved
    // straight into its field.
    for (auto [column, field] : {std::pair{1, &task.project_id}, std::pair{2, &task.project_root},
                                 std::pair{3, &task.name}, std::pair{4, &task.prompt}}) {
      auto text = row.text(column);
      if (!text) return std::unexpected(text.error());
      *field = std::move(*text);
    }
    auto schedule_text = row.text(5);
    if (!schedule_text) return std::unexpected(schedule_text.error());
    auto schedule = schedule::read_optional_schedule(*schedule_text);
    if (!schedule) return std::unexpected(StoreError::json(JsonCategory::data, schedule.error()));
    task.schedule = std::move(*schedule);
    // Any non-zero integer counts as true, for enabled and for shared alike.
    auto enabled = row.integer(6);
    if (!enabled) return std::unexpected(enabled.error());
    task.enabled = *enabled != 0;
    auto shared = row.integer(16);
    if (!shared) return std::unexpected(shared.error());
    task.shared = *shared != 0;
    auto catch_up_text = row.text(7);
    if (!catch_up_text) return std::unexpected(catch_up_text.error());
    auto catch_up = tasks::read_catch_up(*catch_up_text);
    if (!catch_up) return std::unexpected(StoreError::json(JsonCategory::data, catch_up.error()));
    task.catch_up = *catch_up;
    auto grants = json_column(row, 8);
    if (!grants) return std::unexpected(grants.error());
    task.grants = std::move(*grants);
    auto limits_text = row.text(9);
    if (!limits_text) return std::unexpected(limits_text.error());
    auto limits = tasks::read_limits(*limits_text);
    if (!limits) return std::unexpected(StoreError::json(JsonCategory::data, limits.error()));
    task.limits = *limits;
    auto state = json_column(row, 10);
    if (!state) return std::unexpected(state.error());
    task.state = std::move(*state);
    // All three times are required, so a NULL or malformed one makes the whole task unreadable.
    for (auto [column, field] : {std::pair{11, &task.active_since}, std::pair{12, &task.created_at},
                                 std::pair{13, &task.updated_at}}) {
      auto text = row.text(column);
      if (!text) return std::unexpected(text.error());
      auto time = read_time(*text);
      if (!time) return std::unexpected(time.error());
      *field = *time;
    }
    return task;
  }();
  // An unreadable task is logged and reported as absent: tasks() leaves it out, and task() and
  // dashboard_task() answer as if no row matched.
  if (!read) {
    diagnose(DiagnosticLevel::warning, "bramble_store::tasks", "skipping a scheduled task this version cannot read",
             {{"task_id", *task_id}, {"error", read.error().full_message()}});
    return std::optional<ScheduledTask>();
  }
  return std::optional<ScheduledTask>(std::move(*read));
}

// Unlike task_from, any unreadable field fails the call outright; nothing is skipped.
Result<TaskRun> run_from(const Statement& row) {
  TaskRun run;
  auto run_id = row.text(0);
  if (!run_id) return std::unexpected(run_id.error());
  run.run_id = std::move(*run_id);
  auto task_id = row.text(1);
  if (!task_id) return std::unexpected(task_id.error());
  run.task_id = std::move(*task_id);
  auto origin_text = row.text(2);
  if (!origin_text) return std::unexpected(origin_text.error());
  auto origin = tasks::origin_from_text(*origin_text);
  if (!origin) return std::unexpected(conversion("\"" + *origin_text + "\" is not a run origin"));
  run.origin = *origin;
  auto slot_text = row.text(3);
  if (!slot_text) return std::unexpected(slot_text.error());
  auto slot = read_time(*slot_text);
  if (!slot) return std::unexpected(slot.error());
  run.scheduled_for = *slot;
  auto started = optional_time(row, 4);
  if (!started) return std::unexpected(started.error());
  run.started_at = *started;
  auto ended = optional_time(row, 5);
  if (!ended) return std::unexpected(ended.error());
  run.ended_at = *ended;
  // These four columns may be NULL and map to empty optionals.
  for (auto [column, field] : {std::pair{6, &run.session_id}, std::pair{8, &run.reason}, std::pair{9, &run.summary},
                               std::pair{12, &run.project_id}}) {
    auto text = row.optional_text(column);
    if (!text) return std::unexpected(text.error());
    *field = std::move(*text);
  }
  auto status_text = row.text(7);
  if (!status_text) return std::unexpected(status_text.error());
  auto status = tasks::status_from_text(*status_text);
  if (!status) return std::unexpected(conversion("\"" + *status_text + "\" is not a run status"));
  run.status = *status;
  for (auto [column, field] : {std::pair{10, &run.tokens_in}, std::pair{11, &run.tokens_out}}) {
    auto value = row.integer(column);
    if (!value) return std::unexpected(value.error());
    // Counts are stored as signed integers, and a negative one is refused before the cast to
    // uint64_t.
    if (*value < 0) return std::unexpected(conversion("a token count is negative"));
    *field = static_cast<std::uint64_t>(*value);
  }
  return run;
}

// An empty optional binds SQL NULL, matching how the row readers turn NULL back into an empty
// optional.
Result<void> bind_optional(Statement& stmt, int index, const std::optional<std::string>& text) {
  return text ? stmt.bind(index, *text) : stmt.bind_null(index);
}

Result<void> bind_optional_time(Statement& stmt, int index, const std::optional<core::UtcTime>& time) {
  return time ? stmt.bind(index, tasks::instant_text(*time)) : stmt.bind_null(index);
}

// Reads at most one row: no row gives an empty optional, and a bad row gives an error.
Result<std::optional<TaskRun>> first_run(Statement& stmt) {
  auto row = stmt.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<TaskRun>();
  auto run = run_from(stmt);
  if (!run) return std::unexpected(run.error());
  return std::optional<TaskRun>(std::move(*run));
}

// Returns early with the error of any failed Result. The do/while(0) makes it act as one
// statement, and it stays defined for the rest of the file because the preprocessor ignores
// namespaces.
#define BRAMBLE_TRY(expr)                                  \
  do {                                                     \
    if (auto r_ = (expr); !r_) return std::unexpected(r_.error()); \
  } while (0)

}  // namespace

// INSERT OR REPLACE makes saving an existing task overwrite its row. JSON fields are written
// compactly and times with instant_text.
Result<void> SqliteStore::save_task(const ScheduledTask& t) {
  std::lock_guard lock(mutex_);
  auto stmt = connection_.prepare("INSERT OR REPLACE INTO scheduled_tasks(" + kTaskColumns +
                                  ")\n                 VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                                  "?13, ?14, ?15, ?16, ?17)");
  if (!stmt) return std::unexpected(stmt.error());
  BRAMBLE_TRY(stmt->bind(1, t.task_id));
  BRAMBLE_TRY(stmt->bind(2, t.project_id));
  BRAMBLE_TRY(stmt->bind(3, t.project_root));
  BRAMBLE_TRY(stmt->bind(4, t.name));
  BRAMBLE_TRY(stmt->bind(5, t.prompt));
  BRAMBLE_TRY(stmt->bind(6, schedule::write_optional_schedule(t.schedule)));
  BRAMBLE_TRY(stmt->bind(7, std::int64_t{t.enabled ? 1 : 0}));
  BRAMBLE_TRY(stmt->bind(8, tasks::write_catch_up(t.catch_up)));
  BRAMBLE_TRY(stmt->bind(9, core::compact_json(t.grants)));
  BRAMBLE_TRY(stmt->bind(10, tasks::write_limits(t.limits)));
  BRAMBLE_TRY(stmt->bind(11, core::compact_json(t.state)));
  BRAMBLE_TRY(stmt->bind(12, tasks::instant_text(t.active_since)));
  BRAMBLE_TRY(stmt->bind(13, tasks::instant_text(t.created_at)));
  BRAMBLE_TRY(stmt->bind(14, tasks::instant_text(t.updated_at)));
  // The kind column is derived from whether a dashboard is set, the same test task_from applies
  // when reading back.
  BRAMBLE_TRY(stmt->bind(15, t.kind.dashboard ? "dashboard_refresh" : "prompt"));
  BRAMBLE_TRY(bind_optional(*stmt, 16, t.kind.dashboard));
  BRAMBLE_TRY(stmt->bind(17, std::int64_t{t.shared ? 1 : 0}));
  return stmt->run();
}

// An empty optional means either no row or a row that could not be read.
Result<std::optional<ScheduledTask>> SqliteStore::task(std::string_view task_id) {
  std::lock_guard lock(mutex_);
  auto stmt = connection_.prepare("SELECT " + kTaskColumns + " FROM scheduled_tasks WHERE task_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  BRAMBLE_TRY(stmt->bind(1, task_id));
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ScheduledTask>();
  return task_from(*stmt);
}

// Ordered by created_at, then task_id for ties. Unreadable tasks are skipped, and any other error
// ends the call.
Result<std::vector<ScheduledTask>> SqliteStore::tasks() {
  std::lock_guard lock(mutex_);
  auto stmt = connection_.prepare("SELECT " + kTaskColumns + " FROM scheduled_tasks ORDER BY created_at, task_id");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<ScheduledTask> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto task = task_from(*stmt);
    if (!task) return std::unexpected(task.error());
    if (*task) out.push_back(std::move(**task));
  }
  return out;
}

// Matches only dashboard_refresh rows for that project and dashboard, and only the first matching
// row is read.
Result<std::optional<ScheduledTask>> SqliteStore::dashboard_task(std::string_view project_id,
                                                                 std::string_view dashboard) {
  std::lock_guard lock(mutex_);
  auto stmt = connection_.prepare("SELECT " + kTaskColumns +
                                  " FROM scheduled_tasks\n                     WHERE project_id = ?1 AND dashboard = ?2 "
                                  "AND kind = 'dashboard_refresh'");
  if (!stmt) return std::unexpected(stmt.error());
  BRAMBLE_TRY(stmt->bind(1, project_id));
  BRAMBLE_TRY(stmt->bind(2, dashboard));
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ScheduledTask>();
  return task_from(*stmt);
}

// Deletes a task's runs and then the task in one deferred transaction. The result is the changes
// count read after the second DELETE, so it is true when the task row existed; the runs are
// removed even when it did not.
Result<bool> SqliteStore::delete_task(std::string_view task_id) {
  std::lock_guard lock(mutex_);
  auto work = [&]() -> Result<bool> {
    for (const char* sql : {"DELETE FROM task_runs WHERE task_id = ?1", "DELETE FROM scheduled_tasks WHERE task_id = ?1"}) {
      auto stmt = connection_.prepare(sql);
      if (!stmt) return std::unexpected(stmt.error());
      BRAMBLE_TRY(stmt->bind(1, task_id));
      BRAMBLE_TRY(stmt->run());
    }
    return connection_.changes() > 0;
  };
  // If work or COMMIT fails, the transaction is still open, and the ROLLBACK below undoes both
  // deletes; its own result is ignored.
  if (auto begun = connection_.exec("BEGIN DEFERRED"); !begun) return std::unexpected(begun.error());
  auto deleted = work();
  if (deleted) {
    if (auto committed = connection_.exec("COMMIT"); !committed) deleted = std::unexpected(committed.error());
  }
  if (connection_.in_transaction()) (void)connection_.exec("ROLLBACK");
  return deleted;
}

// INSERT OR IGNORE: a row that conflicts with an existing one is left alone, and the call returns
// false instead of an error.
Result<bool> SqliteStore::insert_run(const TaskRun& run) {
  std::lock_guard lock(mutex_);
  auto stmt = connection_.prepare("INSERT OR IGNORE INTO task_runs(" + kRunColumns +
                                  ")\n                 VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  if (!stmt) return std::unexpected(stmt.error());
  BRAMBLE_TRY(stmt->bind(1, run.run_id));
  BRAMBLE_TRY(stmt->bind(2, run.task_id));
  BRAMBLE_TRY(stmt->bind(3, tasks::origin_text(run.origin)));
  BRAMBLE_TRY(stmt->bind(4, tasks::instant_text(run.scheduled_for)));
  BRAMBLE_TRY(bind_optional_time(*stmt, 5, run.started_at));
  BRAMBLE_TRY(bind_optional_time(*stmt, 6, run.ended_at));
  BRAMBLE_TRY(bind_optional(*stmt, 7, run.session_id));
  BRAMBLE_TRY(stmt->bind(8, tasks::status_text(run.status)));
  BRAMBLE_TRY(bind_optional(*stmt, 9, run.reason));
  BRAMBLE_TRY(bind_optional(*stmt, 10, run.summary));
  BRAMBLE_TRY(stmt->bind(11, static_cast<std::int64_t>(run.tokens_in)));
  BRAMBLE_TRY(stmt->bind(12, static_cast<std::int64_t>(run.tokens_out)));
  BRAMBLE_TRY(bind_optional(*stmt, 13, run.project_id));
  BRAMBLE_TRY(stmt->run());
  return connection_.changes() > 0;
}

// Rewrites only the fields a run changes as it progresses; task_id, origin, scheduled_for and
// project_id stay as inserted. An unknown run_id updates nothing and still succeeds.
Result<void> SqliteStore::update_run(const TaskRun& run) {
  std::lock_guard lock(mutex_);
  auto stmt = connection_.prepare(
      "UPDATE task_runs SET started_at = ?2, ended_at = ?3, session_id = ?4, status = ?5,\n"
      "                reason = ?6, summary = ?7, tokens_in = ?8, tokens_out = ?9\n             WHERE run_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  BRAMBLE_TRY(stmt->bind(1, run.run_id));
  BRAMBLE_TRY(bind_optional_time(*stmt, 2, run.started_at));
  BRAMBLE_TRY(bind_optional_time(*stmt, 3, run.ended_at));
  BRAMBLE_TRY(bind_optional(*stmt, 4, run.session_id));
  BRAMBLE_TRY(stmt->bind(5, tasks::status_text(run.status)));
  BRAMBLE_TRY(bind_optional(*stmt, 6, run.reason));
  BRAMBLE_TRY(bind_optional(*stmt, 7, run.summary));
  BRAMBLE_TRY(stmt->bind(8, static_cast<std::int64_t>(run.tokens_in)));
  BRAMBLE_TRY(stmt->bind(9, static_cast<std::int64_t>(run.tokens_out)));
  return stmt->run();
}

Result<std::optional<TaskRun>> SqliteStore::run(std::string_view run_id) {
  std::lock_guard lock(mutex_);
  auto stmt = connection_.prepare("SELECT " + kRunColumns + " FROM task_runs WHERE run_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  BRAMBLE_TRY(stmt->bind(1, run_id));
  return first_run(*stmt);
}

// Newest slot first, and among equal slots the later-inserted row first. limit goes to SQLite's
// LIMIT, where a negative value means no limit.
Result<std::vector<TaskRun>> SqliteStore::runs(std::string_view task_id, std::int64_t limit) {
  std::lock_guard lock(mutex_);
  auto stmt = connection_.prepare_cached("SELECT " + kRunColumns +
                                         " FROM task_runs WHERE task_id = ?1\n             ORDER BY scheduled_for "
                                         "DESC, rowid DESC LIMIT ?2");
  if (!stmt) return std::unexpected(stmt.error());
  BRAMBLE_TRY(stmt->bind(1, task_id));
  BRAMBLE_TRY(stmt->bind(2, limit));
  std::vector<TaskRun> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto run = run_from(*stmt);
    if (!run) return std::unexpected(run.error());
    out.push_back(std::move(*run));
  }
  return out;
}

// When several runs share a session, the one with the latest slot is returned.
Result<std::optional<TaskRun>> SqliteStore::run_for_session(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  auto stmt = connection_.prepare("SELECT " + kRunColumns +
                                  " FROM task_runs WHERE session_id = ?1\n                     ORDER BY scheduled_for "
                                  "DESC LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  BRAMBLE_TRY(stmt->bind(1, session_id));
  return first_run(*stmt);
}

// Counts done and nothing_new as success and picks the latest started_at; in SQLite's descending
// order, NULL start times sort last.
Result<std::optional<TaskRun>> SqliteStore::last_success(std::string_view task_id) {
  std::lock_guard lock(mutex_);
  auto stmt = connection_.prepare("SELECT " + kRunColumns +
                                  " FROM task_runs\n                     WHERE task_id = ?1 AND status IN ('done', "
                                  "'nothing_new')\n                     ORDER BY started_at DESC LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  BRAMBLE_TRY(stmt->bind(1, task_id));
  return first_run(*stmt);
}

// Queued or running counts as active, and EXISTS yields 0 or 1.
Result<bool> SqliteStore::has_active_run(std::string_view task_id) {
  std::lock_guard lock(mutex_);
  auto stmt = connection_.prepare(
      "SELECT EXISTS(SELECT 1 FROM task_runs\n                WHERE task_id = ?1 AND status IN ('queued', 'running'))");
  if (!stmt) return std::unexpected(stmt.error());
  BRAMBLE_TRY(stmt->bind(1, task_id));
  BRAMBLE_TRY(stmt->step_row());
  auto exists = stmt->integer(0);
  if (!exists) return std::unexpected(exists.error());
  return *exists != 0;
}

// Ids of queued runs, oldest slot first, with insertion order breaking ties between equal slots.
Result<std::vector<std::string>> SqliteStore::queued_runs() {
  std::lock_guard lock(mutex_);
  auto stmt = connection_.prepare_cached(
      "SELECT run_id FROM task_runs WHERE status = 'queued'\n             ORDER BY scheduled_for, rowid");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> ids;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = stmt->text(0);
    if (!id) return std::unexpected(id.error());
    ids.push_back(std::move(*id));
  }
  return ids;
}

// MAX compares the stored text, so the result is the latest slot only insofar as instant_text
// output sorts in time order. Manual runs are left out, and a task with no other runs gives NULL,
// read as an empty optional.
Result<std::optional<core::UtcTime>> SqliteStore::last_slot(std::string_view task_id) {
  std::lock_guard lock(mutex_);
  auto stmt =
      connection_.prepare("SELECT MAX(scheduled_for) FROM task_runs WHERE task_id = ?1 AND origin <> 'manual'");
  if (!stmt) return std::unexpected(stmt.error());
  BRAMBLE_TRY(stmt->bind(1, task_id));
  BRAMBLE_TRY(stmt->step_row());
  return optional_time(*stmt, 0);
}

// Closes runs left open: running ones become failed and queued ones skipped, both ended at now
// with a fixed reason. Returns the total changed, so 2 running and 3 queued give 5. The two
// updates are separate statements, not one transaction.
Result<std::int64_t> SqliteStore::close_interrupted_runs(core::UtcTime now) {
  std::lock_guard lock(mutex_);
  const std::string when = tasks::instant_text(now);
  std::int64_t changed = 0;
  for (const char* sql : {"UPDATE task_runs SET status = 'failed', ended_at = ?1,\n                reason = 'Tidemark "
                          "closed while the run was going'\n             WHERE status = 'running'",
                          "UPDATE task_runs SET status = 'skipped', ended_at = ?1,\n                reason = 'Tidemark "
                          "closed before the run started'\n             WHERE status = 'queued'"}) {
    auto stmt = connection_.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    BRAMBLE_TRY(stmt->bind(1, when));
    BRAMBLE_TRY(stmt->run());
    changed += connection_.changes();
  }
  return changed;
}

}  // namespace bramble::store
