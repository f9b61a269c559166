// Slots in a zone with daylight-saving changes, and the catch-up plan of a saved task.
#include <bramble/store/planning.hpp>

#include <gtest/gtest.h>

namespace bramble::store {
namespace {

using namespace std::chrono;
using schedule::ClockTime;
using schedule::Schedule;

// New York: clocks jump from 02:00 to 03:00 on 2026-03-08 and fall back from 02:00 to 01:00 on
// 2026-11-01.
const date::time_zone& new_york() { return *date::locate_zone("America/New_York"); }

// Builds the UTC instant for a New York wall-clock time by subtracting the zone's UTC offset at
// that moment. For 2026-11-01 01:30 the first offset is -4h, giving 05:30 UTC, and the second is
// -5h, giving 06:30 UTC, which is the one-hour gap checked in FallBack.
core::UtcTime at_local(year_month_day day, int hour, int minute, bool later_of_two = false) {
  auto wall = local_days(day) + hours(hour) + minutes(minute);
  auto info = new_york().get_info(date::local_seconds(wall.time_since_epoch()));
  // For a wall time that occurs twice, the first entry is the earlier instant and the second is
  // the repeat after clocks fall back, so later_of_two only matters on such repeated times.
  auto offset = later_of_two ? info.second.offset : info.first.offset;
  return core::UtcTime(sys_seconds(wall.time_since_epoch() - offset));
}

// Turns each slot back into New York wall-clock text such as "03-08 03:30", so the expected lists
// read as local times rather than UTC instants.
std::vector<std::string> local_texts(const std::vector<core::UtcTime>& slots) {
  std::vector<std::string> out;
  for (auto slot : slots) {
    auto local = new_york().to_local(floor<seconds>(slot));
    out.push_back(date::format("%m-%d %H:%M", local));
  }
  return out;
}

// The window excludes its start and includes its end: Hourly{0} from 00:00 to 04:00 gives 01:00
// but not 00:00, and 04:00 is included. A slot that falls in the skipped hour, like 02:30 or
// 02:00, moves to 03:00; the moved 02:00 slot and the real 03:00 slot yield one entry, not two.
TEST(Slots, SpringForward) {
  const auto before = at_local(2026y / March / 8d, 0, 0);
  const auto until = at_local(2026y / March / 8d, 4, 0);
  EXPECT_EQ(local_texts(schedule::due_between(Schedule{schedule::Daily{ClockTime{2, 30}}}, before,
                                              at_local(2026y / March / 8d, 23, 0), new_york(), 0)),
            std::vector<std::string>{"03-08 03:00"});
  EXPECT_EQ(local_texts(schedule::due_between(Schedule{schedule::Hourly{30}}, before, until, new_york(), 0)),
            (std::vector<std::string>{"03-08 00:30", "03-08 01:30", "03-08 03:00", "03-08 03:30"}));
  EXPECT_EQ(local_texts(schedule::due_between(Schedule{schedule::Hourly{0}}, before, until, new_york(), 0)),
            (std::vector<std::string>{"03-08 01:00", "03-08 03:00", "03-08 04:00"}));
}

// On the day clocks fall back, 01:30 occurs twice, an hour apart in UTC.
TEST(Slots, FallBack) {
  const auto before = at_local(2026y / November / 1d, 0, 0);
  const auto daily = schedule::due_between(Schedule{schedule::Daily{ClockTime{1, 30}}}, before,
                                           at_local(2026y / November / 1d, 23, 0), new_york(), 0);
  // A daily schedule picks only the earlier of the two 01:30s.
  ASSERT_EQ(daily.size(), 1u) << "a repeated daily time runs once";
  EXPECT_EQ(daily[0], at_local(2026y / November / 1d, 1, 30));

  const Schedule hourly{schedule::Hourly{30}};
  const auto first = at_local(2026y / November / 1d, 1, 30);
  const auto second = at_local(2026y / November / 1d, 1, 30, true);
  EXPECT_EQ(second - first, hours(1));
  // An hourly schedule treats each repeated 01:30 as its own slot, so next_after steps from the
  // first 01:30 to the second before reaching 02:30.
  EXPECT_EQ(schedule::next_after(hourly, before + minutes(45), new_york()), first);
  EXPECT_EQ(schedule::next_after(hourly, first, new_york()), second) << "never the same slot again";
  EXPECT_EQ(schedule::next_after(hourly, second, new_york()), at_local(2026y / November / 1d, 2, 30));
  // A weekly schedule with no days never has a next slot, so next_after gives nullopt.
  EXPECT_EQ(schedule::next_after(Schedule{schedule::Weekly{{}, ClockTime{}}}, before, new_york()), std::nullopt);
}

// The default rule's stale limit depends on the schedule: 1 hour for hourly, 12 hours for daily
// and weekly. An explicit limit of 0 still yields 1 hour, while 48 is used as given.
TEST(CatchUpRules, StaleLimitsAndTheirText) {
  tasks::CatchUp standard;
  EXPECT_EQ(tasks::stale_after(standard, Schedule{schedule::Hourly{0}}), hours(1));
  EXPECT_EQ(tasks::stale_after(standard, Schedule{schedule::Daily{}}), hours(12));
  EXPECT_EQ(tasks::stale_after(standard, Schedule{schedule::Weekly{{schedule::Weekday::Mon}, {}}}), hours(12));
  EXPECT_EQ(tasks::stale_after(tasks::CatchUp{tasks::CatchUpMode::once, 0}, Schedule{schedule::Daily{}}), hours(1));
  EXPECT_EQ(tasks::stale_after(tasks::CatchUp{tasks::CatchUpMode::once, 48}, Schedule{schedule::Daily{}}), hours(48));
  // Duration text counts whole hours and drops leftover minutes, so 12h59m reads "12 hours", and 1
  // takes the singular.
  EXPECT_EQ(tasks::hours(hours(1)), "1 hour");
  EXPECT_EQ(tasks::hours(hours(12) + minutes(59)), "12 hours");
  EXPECT_EQ(tasks::write_catch_up(standard), R"({"mode":"once","stale_after_hours":null})");
  // Missing fields fall back to the defaults and unknown keys such as "x" are ignored, but an
  // unknown mode value makes the read fail.
  EXPECT_EQ(tasks::read_catch_up("{}"), standard);
  EXPECT_EQ(tasks::read_catch_up(R"({"mode":"skip","stale_after_hours":3,"x":1})"),
            (tasks::CatchUp{tasks::CatchUpMode::skip, 3}));
  EXPECT_FALSE(tasks::read_catch_up(R"({"mode":"later"})"));
}

// The last run was June 7 at 09:00, and the program started at 09:59 on June 10, after every
// missed slot. The June 8 and 9 slots are skipped with the "wasn't open" reason. The June 10 slot
// is only an hour late, inside the 12-hour default, so it is due as a catch-up run.
TEST(Planning, MissedDailySlotsAfterThreeDaysClosed) {
  const Schedule daily{schedule::Daily{ClockTime{9, 0}}};
  const auto active_since = at_local(2026y / June / 1d, 8, 0);
  const auto last = at_local(2026y / June / 7d, 9, 0);
  const auto started = at_local(2026y / June / 10d, 9, 59);
  auto plan = tasks::plan(daily, {}, active_since, last, at_local(2026y / June / 10d, 10, 0), started, new_york());
  ASSERT_EQ(plan.skipped.size(), 2u);
  EXPECT_EQ(plan.skipped[0], std::pair(at_local(2026y / June / 8d, 9, 0), std::string("Tidemark wasn't open")));
  EXPECT_EQ(plan.skipped[1], std::pair(at_local(2026y / June / 9d, 9, 0), std::string("Tidemark wasn't open")));
  EXPECT_EQ(plan.due, std::pair(at_local(2026y / June / 10d, 9, 0), tasks::RunOrigin::catch_up));

  // At 22:00 the June 10 slot is 13 hours late, past the 12-hour limit, so it joins the skipped
  // list with the longer reason and nothing is due.
  auto late = tasks::plan(daily, {}, active_since, last, at_local(2026y / June / 10d, 22, 0), started, new_york());
  ASSERT_EQ(late.skipped.size(), 3u);
  EXPECT_EQ(late.skipped[2].second, "Tidemark wasn't open, and it was more than 12 hours late to catch up");
  EXPECT_EQ(late.due, std::nullopt);
  // With a 24-hour limit the same 13-hour-late slot is still caught up.
  auto patient = tasks::plan(daily, tasks::CatchUp{tasks::CatchUpMode::once, 24}, active_since, last,
                             at_local(2026y / June / 10d, 22, 0), started, new_york());
  EXPECT_EQ(patient.due, std::pair(at_local(2026y / June / 10d, 9, 0), tasks::RunOrigin::catch_up));
}

// A slot exactly at active_since is not counted as missed.
TEST(Planning, WindowEdgesAndLateness) {
  const Schedule daily{schedule::Daily{ClockTime{9, 0}}};
  const auto nine = at_local(2026y / June / 10d, 9, 0);
  const auto started = nine - hours(5);
  auto at_start = tasks::plan(daily, {}, nine, std::nullopt, nine + minutes(1), started, new_york());
  EXPECT_EQ(at_start, tasks::DuePlan{}) << "a slot exactly at active_since is not due";

  // Active since 07:00, so the 09:00 slot is inside the window. The program has run since 04:00,
  // so missing it is put down to sleep rather than the program being closed.
  const auto since = nine - hours(2);
  // Found 120 seconds after its time, the slot still counts as an on-time scheduled run. At 121
  // seconds it is a missed slot, and in skip mode it is reported and not run.
  EXPECT_EQ(tasks::plan(daily, {}, since, std::nullopt, nine + seconds(120), started, new_york()).due,
            std::pair(nine, tasks::RunOrigin::schedule));
  auto skip = tasks::plan(daily, tasks::CatchUp{tasks::CatchUpMode::skip, std::nullopt}, since, std::nullopt,
                          nine + seconds(121), started, new_york());
  EXPECT_EQ(skip.due, std::nullopt);
  ASSERT_EQ(skip.skipped.size(), 1u);
  EXPECT_EQ(skip.skipped[0].second, "The computer was asleep, and this task doesn't catch up");
  // Without a schedule the plan is empty whatever the window.
  EXPECT_EQ(tasks::plan(std::nullopt, {}, since, std::nullopt, nine + hours(1), started, new_york()), tasks::DuePlan{});

  // Two days asleep under an hourly task: only the 25 newest slots are considered.
  const Schedule hourly{schedule::Hourly{0}};
  const auto now = nine + minutes(30);
  auto asleep = tasks::plan(hourly, {}, now - days(3), std::nullopt, now, now - days(3), new_york());
  // 24 skipped slots plus the one due slot make the 25 newest, out of roughly 72 hourly slots in
  // the three days.
  EXPECT_EQ(asleep.skipped.size(), 24u);
  EXPECT_EQ(asleep.skipped[0].second, "The computer was asleep");
  // The newest missed slot, 09:00, is the one caught up, half an hour late and inside the hourly
  // task's 1-hour limit.
  EXPECT_EQ(asleep.due, std::pair(nine, tasks::RunOrigin::catch_up));
}

}  // namespace
}  // namespace bramble::store
