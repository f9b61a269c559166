/*
 * Works out when scheduled tasks fall due in a given time zone, and on start or wake decides which
 * missed slot to run and which to report as skipped. `first_after` turns a local wall time into
 * UTC across daylight-saving gaps and repeats. `next_after` walks forward hour by hour or day by
 * day to the next slot, `due_between` collects the slots in a window, and `plan` combines them
 * with the task's catch-up settings. Catch-up settings are also read from and written to JSON.
 */
#include "bramble/store/planning.hpp"

#include <algorithm>

#include "strict_json.hpp"

namespace bramble::store {

using namespace std::chrono;

namespace schedule {

// A nonexistent wall time, inside a spring-forward gap, moves forward one minute at a time for up
// to 1440 tries, so 02:30 in a skipped hour becomes the first existing minute. Only the first
// existing minute is judged: if it is not after `after`, nullopt tells the caller to try its next
// slot. `both` allows the second occurrence of a repeated time.
std::optional<core::UtcTime> first_after(const date::time_zone& zone, local_seconds wall, core::UtcTime after,
                                         bool both) {
  for (int tried = 0; tried < 1440; ++tried, wall += minutes(1)) {
    const date::local_info info = zone.get_info(date::local_seconds(wall.time_since_epoch()));
    if (info.result == date::local_info::nonexistent) continue;
    // Local time minus the UTC offset gives UTC. For example, 09:00 at +02:00 gives 07:00 UTC.
    auto earlier = core::UtcTime(sys_seconds(wall.time_since_epoch() - info.first.offset));
    if (info.result == date::local_info::unique) {
      if (earlier > after) return earlier;
      return std::nullopt;
    }
    // Repeated: the earlier instant under the first offset, the later under the second.
    if (earlier > after) return earlier;
    if (!both) return std::nullopt;
    auto later = core::UtcTime(sys_seconds(wall.time_since_epoch() - info.second.offset));
    if (later > after) return later;
    return std::nullopt;
  }
  return std::nullopt;
}

// Starts one hour or one day before the local time of `after`, so a slot that an offset change
// pushes past `after` is not missed. Example: hourly at minute 15 with `after` at local 10:20
// tries 09:15, then 10:15, and returns 11:15. The hourly search covers 9600 hours and the daily
// search 400 days.
std::optional<core::UtcTime> next_after(const Schedule& schedule, core::UtcTime after, const date::time_zone& zone) {
  // date's local clock is its own type; work on std::chrono's.
  const auto local = local_seconds(zone.to_local(floor<seconds>(after)).time_since_epoch());
  if (const auto* hourly = std::get_if<Hourly>(&schedule.kind)) {
    local_seconds start = floor<hours>(local) - hours(1);
    for (int step = 0; step < 9600; ++step, start += hours(1)) {
      if (auto slot = first_after(zone, start + minutes(hourly->minute), after, true)) return slot;
    }
    return std::nullopt;
  }
  local_days day = floor<days>(local) - days(1);
  // Only Hourly lacks a time member, and that kind has already returned above.
  const ClockTime* time = std::visit(
      [](const auto& k) -> const ClockTime* {
        if constexpr (requires { k.time; }) return &k.time;
        return nullptr;
      },
      schedule.kind);
  for (int n = 0; n < 400; ++n, day += days(1)) {
    const year_month_day date{sys_days(day.time_since_epoch())};
    if (!schedule.runs_on(date)) continue;
    if (auto slot = first_after(zone, time->on(date), after, false)) return slot;
  }
  return std::nullopt;
}

// Collects the slots strictly after `from` and no later than `until`. `from` advances to each slot
// found so the loop progresses. When `keep` is non-zero and the list is full, the oldest slot is
// dropped first, so the most recent `keep` slots remain. A `keep` of 0 means no limit.
std::vector<core::UtcTime> due_between(const Schedule& schedule, core::UtcTime from, core::UtcTime until,
                                       const date::time_zone& zone, std::size_t keep) {
  std::vector<core::UtcTime> slots;
  for (;;) {
    auto next = next_after(schedule, from, zone);
    if (!next) break;
    from = *next;
    if (*next > until) break;
    if (keep != 0 && slots.size() >= keep) slots.erase(slots.begin());
    slots.push_back(*next);
  }
  return slots;
}

}  // namespace schedule

namespace tasks {

std::string write_catch_up(const CatchUp& catch_up) {
  // Every mode other than once is written as skip.
  std::string out = catch_up.mode == CatchUpMode::once ? "{\"mode\":\"once\"" : "{\"mode\":\"skip\"";
  out += ",\"stale_after_hours\":";
  out += catch_up.stale_after_hours ? std::to_string(*catch_up.stale_after_hours) : "null";
  out += '}';
  return out;
}

// A missing mode, or a missing or null stale_after_hours, keeps CatchUp's default. Negative,
// fractional or over-32-bit hours are rejected with a text error.
std::expected<CatchUp, std::string> read_catch_up(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(std::string("invalid type, expected struct CatchUp"));
  CatchUp catch_up;
  if (auto mode = value->find("mode"); mode != value->end()) {
    if (mode->is_string() && *mode == "once") {
      catch_up.mode = CatchUpMode::once;
    } else if (mode->is_string() && *mode == "skip") {
      catch_up.mode = CatchUpMode::skip;
    } else {
      return std::unexpected(std::string("unknown variant for `mode`, expected `once` or `skip`"));
    }
  }
  if (auto given = value->find("stale_after_hours"); given != value->end() && !given->is_null()) {
    if (!given->is_number_unsigned() || given->get<std::uint64_t>() > 0xFFFFFFFFull) {
      return std::unexpected(std::string("invalid type for `stale_after_hours`, expected a 32-bit unsigned number"));
    }
    catch_up.stale_after_hours = static_cast<std::uint32_t>(given->get<std::uint64_t>());
  }
  return catch_up;
}

// An explicit setting is used with a floor of one hour, so 0 becomes 1 hour. Otherwise the value
// is half the schedule's period, clamped to between 1 and 12 hours. Hourly gives 30 minutes,
// raised to 1 hour. Daily gives 12 hours. Weekly on 3 days gives 7/3 = 2 days, halved to 1 day and
// clamped to 12 hours. Monthly gives 15 days, also clamped to 12 hours.
seconds stale_after(const CatchUp& catch_up, const schedule::Schedule& schedule) {
  if (catch_up.stale_after_hours) return std::chrono::hours(std::max<std::uint32_t>(*catch_up.stale_after_hours, 1));
  seconds period = days(1);
  if (std::holds_alternative<schedule::Hourly>(schedule.kind)) period = std::chrono::hours(1);
  if (const auto* weekly = std::get_if<schedule::Weekly>(&schedule.kind)) {
    const auto n = std::clamp<std::size_t>(weekly->days.size(), 1, 7);
    period = days(7 / static_cast<int>(n));
  }
  if (std::holds_alternative<schedule::Monthly>(schedule.kind)) period = days(30);
  return std::clamp<seconds>(period / 2, std::chrono::hours(1), std::chrono::hours(12));
}

std::string hours(seconds duration) {
  // Truncates toward zero, so 90 minutes reads as "1 hour".
  const auto whole = duration_cast<std::chrono::hours>(duration).count();
  return whole == 1 ? "1 hour" : std::to_string(whole) + " hours";
}

std::string_view origin_text(RunOrigin origin) {
  switch (origin) {
    case RunOrigin::schedule: return "schedule";
    case RunOrigin::catch_up: return "catch_up";
    case RunOrigin::manual: return "manual";
  }
  // Reached only for values outside the listed enumerators.
  return "schedule";
}

// The window starts at the latest of active_since, seven days ago and the last run, so older slots
// are never reported. Of at most 25 slots, all but the newest are skipped. Each slot's cause
// depends on whether it came before `started`. Example: a daily 09:00 task with a 12-hour stale
// limit, reached at 15:00, is 6 hours late and runs as catch_up. Reached at 22:00, it is 13 hours
// late and is skipped.
DuePlan plan(const std::optional<schedule::Schedule>& schedule, const CatchUp& catch_up, core::UtcTime active_since,
             std::optional<core::UtcTime> last, core::UtcTime now, core::UtcTime started,
             const date::time_zone& zone) {
  DuePlan result;
  if (!schedule) return result;
  core::UtcTime window = std::max(active_since, now - days(7));
  if (last) window = std::max(window, *last);
  auto slots = schedule::due_between(*schedule, window, now, zone, 25);
  if (slots.empty()) return result;
  auto cause = [&](core::UtcTime slot) -> std::string {
    return slot < started ? "Tidemark wasn't open" : "The computer was asleep";
  };
  const core::UtcTime candidate = slots.back();
  for (std::size_t i = 0; i + 1 < slots.size(); ++i) result.skipped.emplace_back(slots[i], cause(slots[i]));
  const auto lateness = now - candidate;
  // Slots at most two minutes old count as on time.
  if (lateness <= seconds(120)) {
    result.due = std::pair{candidate, RunOrigin::schedule};
  } else if (catch_up.mode == CatchUpMode::skip) {
    result.skipped.emplace_back(candidate, cause(candidate) + ", and this task doesn't catch up");
  } else {
    const seconds stale = stale_after(catch_up, *schedule);
    if (lateness <= stale) {
      result.due = std::pair{candidate, RunOrigin::catch_up};
    } else {
      result.skipped.emplace_back(candidate,
                                  cause(candidate) + ", and it was more than " + hours(stale) + " late to catch up");
    }
  }
  return result;
}

}  // namespace tasks
}  // namespace bramble::store
