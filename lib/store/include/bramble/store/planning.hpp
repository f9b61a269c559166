#pragma once
// Turning schedules into instants in a time zone, and planning which missed slot of a saved task
// still runs. Pure functions of their arguments and of the zone passed in: a local time the zone
// skips moves to the first minute that exists; one it repeats counts once, at its earlier
// instant, except for hourly schedules, where both count.
#include <bramble/core/time.hpp>

#include <date/tz.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bramble/store/schedule.hpp"

namespace bramble::store {

namespace schedule {

// The first instant the local wall time denotes that is strictly later than `after`; with
// `both`, the later of two repeated instants counts too.
std::optional<core::UtcTime> first_after(const date::time_zone& zone, std::chrono::local_seconds wall,
                                         core::UtcTime after, bool both);
// The first slot strictly later than `after`, none when the schedule has none within bounds.
std::optional<core::UtcTime> next_after(const Schedule& schedule, core::UtcTime after, const date::time_zone& zone);
// The slots later than `from` and not later than `until`, at most the `keep` latest (0: all),
// in ascending order.
std::vector<core::UtcTime> due_between(const Schedule& schedule, core::UtcTime from, core::UtcTime until,
                                       const date::time_zone& zone, std::size_t keep);

}  // namespace schedule

namespace tasks {

enum class CatchUpMode : std::uint8_t { once, skip };

struct CatchUp {
  CatchUpMode mode = CatchUpMode::once;
  std::optional<std::uint32_t> stale_after_hours;
  bool operator==(const CatchUp&) const = default;
};

// {"mode":"once","stale_after_hours":null}
std::string write_catch_up(const CatchUp& catch_up);
std::expected<CatchUp, std::string> read_catch_up(std::string_view text);

// How late a missed slot may be and still run.
std::chrono::seconds stale_after(const CatchUp& catch_up, const schedule::Schedule& schedule);
// "1 hour", "12 hours".
std::string hours(std::chrono::seconds duration);

enum class RunOrigin : std::uint8_t { schedule, catch_up, manual };
std::string_view origin_text(RunOrigin origin);

struct DuePlan {
  std::vector<std::pair<core::UtcTime, std::string>> skipped;  // ascending, with reasons
  std::optional<std::pair<core::UtcTime, RunOrigin>> due;
  bool operator==(const DuePlan&) const = default;
};

// Which slot of a task runs now and which are recorded as skipped. `last` is the latest slot the
// task already has a run for, `started` when the scheduler started in this launch.
DuePlan plan(const std::optional<schedule::Schedule>& schedule, const CatchUp& catch_up, core::UtcTime active_since,
             std::optional<core::UtcTime> last, core::UtcTime now, core::UtcTime started, const date::time_zone& zone);

}  // namespace tasks
}  // namespace bramble::store
