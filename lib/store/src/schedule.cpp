/*
 * Parses, checks, prints and evaluates job schedules of five kinds: hourly at a minute, daily,
 * weekdays, weekly on chosen days, and monthly on a day number, each but hourly carrying a clock
 * time. Reading goes from text through parse_strict to schedule_from_json, which checks the `kind`
 * tag and then only the fields that kind needs, returning the first problem as a message.
 * write_schedule emits the same field names, with weekdays as short names that read_day accepts
 * back. Reading accepts values such as minute 75 or an empty day list that validate refuses.
 * runs_on decides whether a date is a run day and clamps monthly days to the month's length.
 */
#include "bramble/store/schedule.hpp"

#include <bramble/core/json_text.hpp>

#include <cstdio>
#include <limits>

#include "strict_json.hpp"

namespace bramble::store::schedule {

namespace {

using namespace std::chrono;

// Short names, indexed Monday = 0, used when writing weekly days.
constexpr std::string_view kDayTexts[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
// Index i is cast straight to Weekday in read_day, so this order fixes the numbering; read_day
// also accepts the first three letters of each entry.
constexpr std::string_view kDayNames[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};

// Backslash-escapes quotes and backslashes so the rejected text shows unambiguously inside the
// quotes, e.g. input 7"am appears as 7\"am.
std::string refused_time(std::string_view text) {
  std::string out = "not a time of day: \"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Decimal digits with one optional leading "+"; none when anything else is there.
std::optional<std::uint64_t> unsigned_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the running value is at most 4294967295 before the next
    // multiply and cannot overflow 64 bits; a larger number is refused.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return value;
}

// ASCII-only lowering; bytes outside A to Z, including UTF-8 sequences, pass unchanged.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Case-insensitive, so "Monday", "MON" and "mon" all give Monday; a non-string or an unknown name
// gives the same error.
std::expected<Weekday, std::string> read_day(const nlohmann::json& value) {
  if (value.is_string()) {
    const std::string name = lower_ascii(value.get_ref<const std::string&>());
    for (std::size_t i = 0; i < 7; ++i) {
      if (name == kDayNames[i] || name == kDayNames[i].substr(0, 3)) return static_cast<Weekday>(i);
    }
  }
  return std::unexpected(std::string("short or long weekday names expected"));
}

// A missing field takes fallback when one is given and is otherwise an error; negative and
// floating-point numbers are refused as the wrong type, values above 4294967295 as out of range.
std::expected<std::uint32_t, std::string> read_u32(const nlohmann::json& object, const char* name,
                                                   std::optional<std::uint32_t> fallback) {
  auto found = object.find(name);
  if (found == object.end()) {
    if (fallback) return *fallback;
    return std::unexpected(std::string("missing field `") + name + "`");
  }
  // Signed integers pass only when non-negative; the short-circuit keeps get<int64_t> from running
  // on unsigned values.
  if (!found->is_number_unsigned() && !(found->is_number_integer() && found->get<std::int64_t>() >= 0)) {
    return std::unexpected(std::string("invalid type for `") + name + "`, expected an unsigned whole number");
  }
  auto value = found->get<std::uint64_t>();
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(std::string("invalid value for `") + name + "`, expected a 32-bit number");
  }
  return static_cast<std::uint32_t>(value);
}

// The field must be a string; errors from ClockTime::parse come back unchanged.
std::expected<ClockTime, std::string> read_time(const nlohmann::json& object) {
  auto found = object.find("time");
  if (found == object.end()) return std::unexpected(std::string("missing field `time`"));
  if (!found->is_string()) return std::unexpected(std::string("invalid type for `time`, expected a string"));
  return ClockTime::parse(found->get_ref<const std::string&>());
}

}  // namespace

// Splits at the first colon and needs at least one character before it and exactly two after.
// Example: "9:05" gives colon 1 and size 4, 4-1-1 = 2, so hour 9 and minute 5; "9:5" and ":05"
// fail the shape check, "24:00" and "9:60" the range check.
std::expected<ClockTime, std::string> ClockTime::parse(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || text.size() - colon - 1 != 2) {
    return std::unexpected(refused_time(text));
  }
  auto hour = unsigned_part(text.substr(0, colon));
  auto minute = unsigned_part(text.substr(colon + 1));
  if (!hour || !minute || *hour >= 24 || *minute >= 60) return std::unexpected(refused_time(text));
  return ClockTime{static_cast<std::uint32_t>(*hour), static_cast<std::uint32_t>(*minute)};
}

std::string ClockTime::text() const {
  char out[16];
  // Zero-pads both parts, so 9:05 prints as "09:05", which parse reads back.
  std::snprintf(out, sizeof out, "%02u:%02u", hour, minute);
  return out;
}

// Wall-clock time on that date, with no time zone applied.
local_seconds ClockTime::on(year_month_day date) const {
  return local_days(date) + hours(hour) + minutes(minute);
}

std::string_view weekday_text(Weekday day) { return kDayTexts[static_cast<std::size_t>(day)]; }

// Returns the message of the first rule broken, or nothing; Daily and Weekdays have no field
// checked here, and duplicate weekly days are not refused.
std::optional<std::string> Schedule::validate() const {
  if (const auto* h = std::get_if<Hourly>(&kind); h && h->minute >= 60) return "Choose a minute from 0 to 59";
  if (const auto* w = std::get_if<Weekly>(&kind); w && w->days.empty()) return "Choose at least one day of the week";
  if (const auto* m = std::get_if<Monthly>(&kind); m && (m->day < 1 || m->day > 31)) {
    return "Choose a day of the month from 1 to 31";
  }
  return std::nullopt;
}

// c_encoding counts Sunday as 0, so adding 6 mod 7 maps Sunday to 6 and Monday to 0.
bool Schedule::runs_on(year_month_day date) const {
  // Monday = 0, as the weekday list numbers them.
  const unsigned monday_based = (weekday(sys_days(date)).c_encoding() + 6) % 7;
  if (std::holds_alternative<Hourly>(kind) || std::holds_alternative<Daily>(kind)) return true;
  // Monday to Friday are 0 to 4.
  if (std::holds_alternative<Weekdays>(kind)) return monday_based < 5;
  if (const auto* w = std::get_if<Weekly>(&kind)) {
    for (Weekday day : w->days) {
      if (static_cast<unsigned>(day) == monday_based) return true;
    }
    return false;
  }
  // Only Monthly remains after the checks above, so get cannot throw here.
  const auto& m = std::get<Monthly>(kind);
  const unsigned length = static_cast<unsigned>(year_month_day_last(date.year() / date.month() / last).day());
  // The day is clamped to the month's length: day 31 runs on 30 April and on 28 February 2023, day
  // 29 on 28 February of a common year.
  return static_cast<unsigned>(date.day()) == std::min<unsigned>(m.day, length);
}

// Writes JSON by hand, keeping weekly days in stored order, duplicates included. Example: monthly
// day 31 at 9:00 gives {"kind":"monthly","day":31,"time":"09:00"}.
std::string write_schedule(const Schedule& schedule) {
  std::string out = "{\"kind\":";
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Hourly>) {
          out += "\"hourly\",\"minute\":" + std::to_string(k.minute);
        } else if constexpr (std::is_same_v<K, Daily>) {
          out += "\"daily\",\"time\":\"" + k.time.text() + "\"";
        } else if constexpr (std::is_same_v<K, Weekdays>) {
          out += "\"weekdays\",\"time\":\"" + k.time.text() + "\"";
        } else if constexpr (std::is_same_v<K, Weekly>) {
          out += "\"weekly\",\"days\":[";
          for (std::size_t i = 0; i < k.days.size(); ++i) {
            if (i > 0) out += ',';
            core::append_json_string(out, weekday_text(k.days[i]));
          }
          out += "],\"time\":\"" + k.time.text() + "\"";
        } else {
          out += "\"monthly\",\"day\":" + std::to_string(k.day) + ",\"time\":\"" + k.time.text() + "\"";
        }
      },
      schedule.kind);
  out += '}';
  return out;
}

std::string write_optional_schedule(const std::optional<Schedule>& schedule) {
  // An empty optional is written as JSON null, which read_optional_schedule reads back as empty.
  return schedule ? write_schedule(*schedule) : "null";
}

// Fields the chosen kind does not name are never looked at. Hourly is handled first because its
// minute defaults to 0 when missing; the other kinds need `time`, and monthly also needs `day`,
// which has no default.
std::expected<Schedule, std::string> schedule_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type, expected a schedule object"));
  auto tag = value.find("kind");
  if (tag == value.end()) return std::unexpected(std::string("missing field `kind`"));
  if (!tag->is_string()) return std::unexpected(std::string("invalid type for `kind`, expected a string"));
  const std::string& kind = tag->get_ref<const std::string&>();
  if (kind == "hourly") {
    auto minute = read_u32(value, "minute", 0u);
    if (!minute) return std::unexpected(minute.error());
    return Schedule{Hourly{*minute}};
  }
  // Only kinds with a clock time get past here, so the time read below applies to each of them.
  if (kind != "daily" && kind != "weekdays" && kind != "weekly" && kind != "monthly") {
    return std::unexpected("unknown variant `" + kind + "`, expected one of `hourly`, `daily`, `weekdays`, `weekly`, "
                           "`monthly`");
  }
  if (kind == "weekly") {
    auto days = value.find("days");
    if (days == value.end()) return std::unexpected(std::string("missing field `days`"));
    if (!days->is_array()) return std::unexpected(std::string("invalid type for `days`, expected a sequence"));
    Weekly weekly;
    // Days are read in order and kept as given; the first bad entry ends reading, and an empty
    // array passes, leaving that to validate.
    for (const auto& item : *days) {
      auto day = read_day(item);
      if (!day) return std::unexpected(day.error());
      weekly.days.push_back(*day);
    }
    auto time = read_time(value);
    if (!time) return std::unexpected(time.error());
    weekly.time = *time;
    return Schedule{std::move(weekly)};
  }
  // Set only for monthly, so the dereference in the last return runs only when it holds a value.
  std::optional<std::uint32_t> day;
  if (kind == "monthly") {
    auto read = read_u32(value, "day", std::nullopt);
    if (!read) return std::unexpected(read.error());
    day = *read;
  }
  auto time = read_time(value);
  if (!time) return std::unexpected(time.error());
  if (kind == "daily") return Schedule{Daily{*time}};
  if (kind == "weekdays") return Schedule{Weekdays{*time}};
  return Schedule{Monthly{*day, *time}};
}

std::expected<Schedule, std::string> read_schedule(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return std::unexpected(value.error());
  return schedule_from_json(*value);
}

// JSON null gives an empty schedule rather than an error; any other value must be a schedule
// object.
std::expected<std::optional<Schedule>, std::string> read_optional_schedule(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return std::unexpected(value.error());
  if (value->is_null()) return std::optional<Schedule>();
  auto schedule = schedule_from_json(*value);
  if (!schedule) return std::unexpected(schedule.error());
  return std::optional<Schedule>(std::move(*schedule));
}

}  // namespace bramble::store::schedule
