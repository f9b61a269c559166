// Schedule values: their JSON form, the time-of-day text, the checks before saving and the
// day rule.
#include <bramble/store/schedule.hpp>

#include <gtest/gtest.h>

namespace bramble::store::schedule {
namespace {

using namespace std::chrono;

// Parsing accepts extra leading zeros and a leading '+' on either field. The minute field must be
// exactly two characters, so "+5" passes and "5" does not. Hours run 0–23 and minutes 0–59, and
// the written form always has two digits each.
TEST(ClockTimeText, ReadsLenientlyAndWritesTwoDigits) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"7:05", "07:05"}, {"9:05", "09:05"}, {"007:05", "07:05"}, {"+7:+5", "07:05"}, {"23:59", "23:59"}, {"00:00", "00:00"}};
  for (const auto& [text, written] : good) {
    auto time = ClockTime::parse(text);
    ASSERT_TRUE(time) << text << ": " << time.error();
    EXPECT_EQ(time->text(), written);
  }
  // Each rejected text must produce an error that quotes it, with any quote or backslash escaped
  // by a backslash.
  for (std::string text : {"07:5", "24:00", "12:60", "12:345", ":30", "12", "12-30", "12:3:", "-1:30", "", "+:30",
                           "1 :30", "a\"b:\\c"}) {
    auto time = ClockTime::parse(text);
    ASSERT_FALSE(time) << text;
    // Builds the expected quoted text by escaping the same two characters, so the entry a"b:\c
    // appears as a\"b:\\c in the message.
    std::string quoted;
    for (char c : text) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    EXPECT_EQ(time.error(), "not a time of day: \"" + quoted + "\"");
  }
  EXPECT_EQ(ClockTime::parse("07:5").error(), "not a time of day: \"07:5\"");
}

// The written JSON puts "kind" first, writes times as two-digit "HH:MM" and writes weekly days as
// short names in their given order. Each form must read back to an equal Schedule.
TEST(ScheduleJson, WritesTheStoredFormAndReadsItBack) {
  const Schedule weekly{Weekly{{Weekday::Mon, Weekday::Thu}, ClockTime{18, 0}}};
  EXPECT_EQ(write_schedule(weekly), R"({"kind":"weekly","days":["Mon","Thu"],"time":"18:00"})");
  const std::vector<std::pair<Schedule, std::string>> forms = {
      {Schedule{Hourly{5}}, R"({"kind":"hourly","minute":5})"},
      {Schedule{Daily{ClockTime{7, 5}}}, R"({"kind":"daily","time":"07:05"})"},
      {Schedule{Weekdays{ClockTime{9, 30}}}, R"({"kind":"weekdays","time":"09:30"})"},
      {Schedule{Monthly{31, ClockTime{0, 0}}}, R"({"kind":"monthly","day":31,"time":"00:00"})"},
      {weekly, R"({"kind":"weekly","days":["Mon","Thu"],"time":"18:00"})"},
  };
  for (const auto& [schedule, text] : forms) {
    EXPECT_EQ(write_schedule(schedule), text);
    EXPECT_EQ(read_schedule(text), schedule) << text;
  }
  // An absent schedule is stored as JSON null. Reading it succeeds, and the result holds an empty
  // optional, not an error.
  EXPECT_EQ(write_optional_schedule(std::nullopt), "null");
  auto absent = read_optional_schedule("null");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt);
}

TEST(ScheduleJson, ReadingRules) {
  // Reading ignores field order and unknown keys. It accepts short or long weekday names in any
  // case and keeps duplicate days as given.
  EXPECT_EQ(read_schedule(R"({"kind":"hourly"})"), Schedule{Hourly{0}}) << "an hourly minute defaults to 0";
  EXPECT_EQ(read_schedule(R"({"time":"7:05","extra":true,"kind":"daily"})"), (Schedule{Daily{ClockTime{7, 5}}}));
  EXPECT_EQ(read_schedule(R"({"kind":"weekly","days":["Mon","monday","MON","sunday"],"time":"10:00"})"),
            (Schedule{Weekly{{Weekday::Mon, Weekday::Mon, Weekday::Mon, Weekday::Sun}, ClockTime{10, 0}}}));
  // These inputs are refused with a specific message: too-short or plural day names, an
  // out-of-range time, or a field the kind requires that is missing.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"kind":"weekly","days":["Mo"],"time":"10:00"})", "short or long weekday names expected"},
      {R"({"kind":"weekly","days":["Mondays"],"time":"10:00"})", "short or long weekday names expected"},
      {R"({"kind":"daily","time":"24:00"})", "not a time of day: \"24:00\""},
      {R"({"kind":"daily"})", "missing field `time`"},
      {R"({"kind":"monthly","time":"10:00"})", "missing field `day`"},
      {R"({"kind":"weekly","time":"10:00"})", "missing field `days`"},
  };
  for (const auto& [text, message] : refused) {
    auto read = read_schedule(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), message) << text;
  }
  // These are refused without a fixed message: an unknown or missing kind, a non-string time,
  // trailing text, a repeated key, and minutes that are negative, above 32 bits or fractional.
  for (std::string text : {R"({"kind":"yearly","time":"10:00"})", R"({"time":"10:00"})",
                           R"({"kind":"daily","time":930})", R"({"kind":"daily","time":"10:00"} x)",
                           R"({"kind":"daily","kind":"daily","time":"10:00"})", R"({"kind":"hourly","minute":-1})",
                           R"({"kind":"hourly","minute":4294967296})", R"({"kind":"hourly","minute":1.5})"}) {
    EXPECT_FALSE(read_schedule(text)) << text;
  }
}

// validate returns a user-facing message for out-of-range values and nullopt when the schedule can
// be saved. Midnight is a valid daily time.
TEST(ScheduleChecks, ValidateAndRunsOn) {
  EXPECT_EQ(Schedule{Hourly{75}}.validate(), std::optional<std::string>("Choose a minute from 0 to 59"));
  EXPECT_EQ(Schedule{Hourly{59}}.validate(), std::nullopt);
  EXPECT_EQ((Schedule{Weekly{{}, ClockTime{}}}).validate(),
            std::optional<std::string>("Choose at least one day of the week"));
  for (std::uint32_t day : {0u, 32u}) {
    EXPECT_EQ((Schedule{Monthly{day, ClockTime{}}}).validate(),
              std::optional<std::string>("Choose a day of the month from 1 to 31"));
  }
  EXPECT_EQ((Schedule{Daily{ClockTime{}}}).validate(), std::nullopt);

  // Day 31 runs on the last day of shorter months: April 30, February 28 in 2025 and February 29
  // in the 2024 leap year. It does not run on February 28, 2024.
  const Schedule last_day{Monthly{31, ClockTime{}}};
  for (auto date : {2025y / January / 31d, 2025y / April / 30d, 2025y / February / 28d, 2024y / February / 29d}) {
    EXPECT_TRUE(last_day.runs_on(date)) << static_cast<unsigned>(date.day());
  }
  for (auto date : {2025y / January / 30d, 2024y / February / 28d}) EXPECT_FALSE(last_day.runs_on(date));
  const Schedule weekdays{Weekdays{ClockTime{}}};
  // 2026-12-14 is a Monday.
  for (unsigned d = 14; d <= 20; ++d) {
    // December 14–18, Monday to Friday, match a weekdays schedule, and the weekend of the 19th and
    // 20th does not.
    EXPECT_EQ(weekdays.runs_on(2026y / December / day(d)), d <= 18) << d;
  }
  // Listing Monday twice still means it runs only on Mondays.
  const Schedule mondays{Weekly{{Weekday::Mon, Weekday::Mon}, ClockTime{}}};
  EXPECT_TRUE(mondays.runs_on(2026y / December / 14d));
  EXPECT_FALSE(mondays.runs_on(2026y / December / 15d));
  // on() places the time of day onto a local calendar date, without any zone conversion.
  EXPECT_EQ(ClockTime(9, 30).on(2026y / March / 29d), local_days(2026y / March / 29d) + 9h + 30min);
}

}  // namespace
}  // namespace bramble::store::schedule
