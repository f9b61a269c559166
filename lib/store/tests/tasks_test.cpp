// Saved tasks and runs in their tables: one run per slot, interrupted runs, stored instants and
// rows this version cannot read.
#include <bramble/store/tasks.hpp>

#include "support.hpp"

namespace bramble::store::testing {
namespace {

using namespace std::chrono;
using tasks::RunOrigin;
using tasks::RunStatus;

// The parse result is dereferenced directly, since every text passed in is a fixed literal.
core::UtcTime utc(std::string_view text) { return *core::parse_rfc3339(text); }

ScheduledTask prompt_task(std::string id) {
  ScheduledTask task;
  task.task_id = std::move(id);
  task.project_id = kProject.to_string();
  task.project_root = "/home/me/project";
  task.name = "Morning brief";
  task.prompt = "Summarise my mail";
  // The schedule is weekly, on two weekdays, at hour 18 minute 0. The first test checks that it is
  // stored as day names and "18:00".
  task.schedule = schedule::Schedule{schedule::Weekly{{schedule::Weekday::Mon, schedule::Weekday::Thu}, {18, 0}}};
  task.active_since = utc("2026-01-01T08:00:00Z");
  task.created_at = utc("2026-01-01T08:00:00Z");
  task.updated_at = utc("2026-01-02T08:00:00Z");
  return task;
}

class Tasks : public ::testing::Test {
 protected:
  // Each test opens a new store in its own TempDir with the seed-1 database key.
  void SetUp() override { store_ = must(SqliteStore::open(dir_.path() / "events.db", database_key())); }
  std::string column(const std::string& sql) {
    // with_connection hands over the raw connection, so columns are read in their stored form
    // rather than through the store's decoding.
    return store_->with_connection([&](Connection& c) { return text_of(c, sql); });
  }
  TempDir dir_;
  std::shared_ptr<SqliteStore> store_;
};

TEST_F(Tasks, TasksRoundTripInTheirStoredForm) {
  auto task = prompt_task("t1");
  must(store_->save_task(task));
  // The schedule is stored as compact JSON, with its fields in the order kind, days, time.
  EXPECT_EQ(column("SELECT schedule FROM scheduled_tasks"), R"({"kind":"weekly","days":["Mon","Thu"],"time":"18:00"})");
  // Five columns are joined with spaces. The defaults are a catch-up of "once" with no stale
  // limit, limits of 40 steps and 30 minutes, empty grants, and a state stored as the JSON text
  // null. active_since is kept in UTC with a Z suffix.
  EXPECT_EQ(column("SELECT catch_up || ' ' || limits || ' ' || grants || ' ' || state || ' ' || active_since FROM "
                   "scheduled_tasks"),
            R"({"mode":"once","stale_after_hours":null} {"max_steps":40,"max_minutes":30} {} null 2026-01-01T08:00:00Z)");
  EXPECT_EQ(must(store_->task("t1")), std::optional(task));

  auto manual_only = prompt_task("t0");
  // A task with no schedule runs manually only. Its schedule is stored as the JSON text null, not
  // as a SQL NULL.
  manual_only.schedule.reset();
  // The earlier created_at is what puts t0 first in tasks(), which is ordered oldest first.
  manual_only.created_at = utc("2025-12-01T00:00:00Z");
  must(store_->save_task(manual_only));
  EXPECT_EQ(column("SELECT schedule FROM scheduled_tasks WHERE task_id = 't0'"), "null");
  auto all = must(store_->tasks());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].task_id, "t0") << "oldest first";
  EXPECT_EQ(all[0].schedule, std::nullopt);

  auto refresh = prompt_task("r1");
  refresh.kind.dashboard = "sales";
  must(store_->save_task(refresh));
  auto again = prompt_task("r2");
  again.kind.dashboard = "sales";
  must(store_->save_task(again));
  // Saving r2 for the same project and dashboard replaced r1, so r1 can no longer be found.
  EXPECT_EQ(must(store_->task("r1")), std::nullopt) << "one refresh task per project and dashboard";
  EXPECT_EQ(must(store_->dashboard_task(kProject.to_string(), "sales"))->task_id, "r2");
}

TEST_F(Tasks, UnreadableTaskRowsAreSkippedWithAWarning) {
  must(store_->save_task(prompt_task("good")));
  must(store_->save_task(prompt_task("bad-kind")));
  must(store_->save_task(prompt_task("bad-schedule")));
  store_->with_connection([](Connection& c) {
    // A dashboard_refresh kind with no dashboard and a truncated schedule JSON each make a row
    // unreadable.
    must(c.exec("UPDATE scheduled_tasks SET kind = 'dashboard_refresh', dashboard = NULL WHERE task_id = 'bad-kind'"));
    must(c.exec("UPDATE scheduled_tasks SET schedule = '{\"kind\":' WHERE task_id = 'bad-schedule'"));
  });
  // Capture begins after the rows were damaged, so only diagnostics from the reads below are
  // counted.
  CapturedDiagnostics diagnostics;
  auto all = must(store_->tasks());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].task_id, "good");
  EXPECT_EQ(must(store_->task("bad-kind")), std::nullopt);
  // The three warnings are two from tasks(), one for each bad row, plus one from task("bad-kind").
  EXPECT_EQ(diagnostics.count("skipping a scheduled task this version cannot read"), 3u);
  bool named_kind = false;
  for (const auto& d : diagnostics.all()) {
    for (const auto& [name, value] : d.fields) named_kind |= value == "unknown task kind \"dashboard_refresh\"";
  }
  EXPECT_TRUE(named_kind);
}

TEST_F(Tasks, OneRunPerSlotExceptManualRuns) {
  const auto slot = utc("2026-03-02T09:00:00.750Z");
  // The .750 seconds of the slot are dropped, so scheduled_for holds whole seconds.
  auto first = TaskRun::make("t1", RunOrigin::schedule, slot, RunStatus::queued);
  EXPECT_EQ(first.scheduled_for, utc("2026-03-02T09:00:00Z"));
  // The run id is a UUID already in canonical form: parsing it and printing it again gives the
  // same text.
  EXPECT_EQ(core::Uuid::parse(first.run_id)->to_string(), first.run_id);
  EXPECT_TRUE(must(store_->insert_run(first)));
  EXPECT_EQ(column("SELECT scheduled_for FROM task_runs"), "2026-03-02T09:00:00Z");
  // A second run for the same task and slot is refused with false rather than an error, whether it
  // is a skip or a catch-up.
  EXPECT_FALSE(must(store_->insert_run(TaskRun::skipped("t1", slot, "The previous run was still going"))));
  EXPECT_FALSE(must(store_->insert_run(TaskRun::make("t1", RunOrigin::catch_up, slot, RunStatus::queued))));
  // Manual runs are exempt from the one-per-slot rule, so both go in.
  EXPECT_TRUE(must(store_->insert_run(TaskRun::make("t1", RunOrigin::manual, slot, RunStatus::queued))));
  EXPECT_TRUE(must(store_->insert_run(TaskRun::make("t1", RunOrigin::manual, slot, RunStatus::queued))));
  // A limit of -1 means no limit. The three rows are the first scheduled run and the two manual
  // ones; a limit of 0 returns none.
  EXPECT_EQ(must(store_->runs("t1", -1)).size(), 3u);
  EXPECT_TRUE(must(store_->runs("t1", 0)).empty());
  EXPECT_EQ(must(store_->run(first.run_id)), std::optional(first));

  EXPECT_EQ(must(store_->last_slot("t2")), std::nullopt);
  must(store_->insert_run(TaskRun::make("t2", RunOrigin::manual, slot, RunStatus::done)));
  // t2 has only a manual run, and manual runs don't count as slots, so it has no last slot.
  EXPECT_EQ(must(store_->last_slot("t2")), std::nullopt) << "manual runs are not slots";
  EXPECT_EQ(must(store_->last_slot("t1")), std::optional(utc("2026-03-02T09:00:00Z")));
}

TEST_F(Tasks, InterruptedRunsAreClosedWithTheirReasons) {
  auto running = TaskRun::make("t1", RunOrigin::schedule, utc("2026-03-01T09:00:00Z"), RunStatus::queued);
  must(store_->insert_run(running));
  running.status = RunStatus::running;
  running.started_at = utc("2026-03-01T09:00:05.5Z");
  running.session_id = "chat-1";
  must(store_->update_run(running));
  must(store_->insert_run(TaskRun::make("t1", RunOrigin::schedule, utc("2026-03-02T09:00:00Z"), RunStatus::queued)));
  must(store_->insert_run(TaskRun::make("t2", RunOrigin::manual, utc("2026-03-02T10:00:00Z"), RunStatus::queued)));
  EXPECT_TRUE(must(store_->has_active_run("t1")));
  EXPECT_EQ(must(store_->queued_runs()).size(), 2u);

  const auto now = utc("2026-03-03T07:00:00Z");
  // Three runs are closed: the running one becomes failed, and the two still queued become
  // skipped.
  EXPECT_EQ(must(store_->close_interrupted_runs(now)), 3);
  auto closed = *must(store_->run_for_session("chat-1"));
  EXPECT_EQ(closed.status, RunStatus::failed);
  EXPECT_EQ(closed.reason, std::optional<std::string>("Tidemark closed while the run was going"));
  EXPECT_EQ(closed.ended_at, std::optional(now));
  // The stored started_at has lost its half second, since instants are kept to whole seconds.
  EXPECT_EQ(closed.started_at, std::optional(utc("2026-03-01T09:00:05Z")));
  for (const auto& run : must(store_->runs("t2", 50))) {
    EXPECT_EQ(run.status, RunStatus::skipped);
    EXPECT_EQ(run.reason, std::optional<std::string>("Tidemark closed before the run started"));
  }
  EXPECT_FALSE(must(store_->has_active_run("t1")));
  EXPECT_TRUE(must(store_->queued_runs()).empty());

  store_->with_connection([](Connection& c) { must(c.exec("UPDATE task_runs SET status = 'paused' WHERE task_id = 't2'")); });
  // An unknown status makes runs() fail as a whole. Task rows are different: unreadable ones are
  // skipped.
  EXPECT_FALSE(store_->runs("t2", 50)) << "an unreadable run fails the read";
}

TEST_F(Tasks, DeletingATaskTakesItsRuns) {
  must(store_->save_task(prompt_task("t1")));
  must(store_->insert_run(TaskRun::make("t1", RunOrigin::manual, utc("2026-03-02T10:00:00Z"), RunStatus::done)));
  // delete_task returns true when a task was removed and false when there was none. Its runs go
  // with it.
  EXPECT_TRUE(must(store_->delete_task("t1")));
  EXPECT_TRUE(must(store_->runs("t1", -1)).empty());
  EXPECT_FALSE(must(store_->delete_task("t1")));
}

}  // namespace
}  // namespace bramble::store::testing
