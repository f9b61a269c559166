#pragma once
// The schedule of a saved task: hourly at a minute, daily, on weekdays, weekly on listed days or
// monthly on a day of the month, each at a wall-clock time of the computer's local zone. Stored
// and exchanged as compact JSON tagged by "kind", e.g. {"kind":"weekly","days":["Mon","Thu"],
// "time":"18:00"}.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bramble::store::schedule {

// A valid time of day: hour 0-23, minute 0-59.
struct ClockTime {
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;

  // "7:05" and "007:05" read as 07:05; anything else is refused with
  // `not a time of day: "<text>"`.
  static std::expected<ClockTime, std::string> parse(std::string_view text);
  std::string text() const;  // "07:05"
  // The local date-time of `date` at this time, seconds zero.
  std::chrono::local_seconds on(std::chrono::year_month_day date) const;
  bool operator==(const ClockTime&) const = default;
};

// Monday = 0 ... Sunday = 6.
enum class Weekday : std::uint8_t { Mon, Tue, Wed, Thu, Fri, Sat, Sun };
std::string_view weekday_text(Weekday day);  // "Mon"

struct Hourly {
  std::uint32_t minute = 0;
  bool operator==(const Hourly&) const = default;
};
struct Daily {
  ClockTime time;
  bool operator==(const Daily&) const = default;
};
struct Weekdays {
  ClockTime time;
  bool operator==(const Weekdays&) const = default;
};
struct Weekly {
  std::vector<Weekday> days;  // in the order given, repetitions kept
  ClockTime time;
  bool operator==(const Weekly&) const = default;
};
struct Monthly {
  std::uint32_t day = 1;  // in a shorter month, its last day
  ClockTime time;
  bool operator==(const Monthly&) const = default;
};

struct Schedule {
  std::variant<Hourly, Daily, Weekdays, Weekly, Monthly> kind;

  // None when the schedule may be saved, else the sentence saying what to change.
  std::optional<std::string> validate() const;
  // Whether the schedule has a slot on this local date (always true for hourly).
  bool runs_on(std::chrono::year_month_day date) const;
  bool operator==(const Schedule&) const = default;
};

std::string write_schedule(const Schedule& schedule);
// "null" when absent.
std::string write_optional_schedule(const std::optional<Schedule>& schedule);
std::expected<Schedule, std::string> schedule_from_json(const nlohmann::json& value);
// The whole text must be the value: repeated keys and trailing characters are refused.
std::expected<Schedule, std::string> read_schedule(std::string_view text);
// A stored "null" reads as no schedule.
std::expected<std::optional<Schedule>, std::string> read_optional_schedule(std::string_view text);

}  // namespace bramble::store::schedule
