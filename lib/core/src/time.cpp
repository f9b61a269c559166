/*
 * Formats and parses UTC timestamps in RFC 3339 form. format_with splits a time point into date
 * and time of day, then adds optional fractional seconds and a zone suffix. The three public
 * formatters differ only in those two choices. parse_rfc3339 checks a fixed layout field by field
 * with digits_at. It accepts a fraction of any length and either Z or a numeric offset, and
 * returns the instant shifted to UTC.
 */
#include "bramble/core/time.hpp"

#include <cstdio>

namespace bramble::core {
namespace {

using namespace std::chrono;

std::string format_with(UtcTime t, bool fraction, std::string_view suffix) {
  // Flooring to days keeps the time of day non-negative even for instants before the epoch.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  auto since_midnight = t - day;
  auto secs = floor<seconds>(since_midnight);
  auto nanos = (since_midnight - secs).count();
  hh_mm_ss<seconds> hms{secs};
  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()));
  std::string out(text, static_cast<std::size_t>(n));
  // A zero fraction is omitted. Otherwise the fraction is trimmed to 3, 6 or 9 digits: 120000000
  // ns gives ".120" and 123400000 ns gives ".123400".
  if (fraction && nanos != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(nanos));
    std::size_t keep = 9;
    if (nanos % 1000000 == 0) keep = 3;
    else if (nanos % 1000 == 0) keep = 6;
    out.push_back('.');
    out.append(digits, keep);
  }
  out += suffix;
  return out;
}

// Reads exactly count decimal digits starting at pos. It returns false if the string is too short
// or a character is not a digit, and value may be partly written when that happens.
bool digits_at(std::string_view s, std::size_t pos, std::size_t count, int& value) {
  if (pos + count > s.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::string format_utc_z(UtcTime t) { return format_with(t, true, "Z"); }
std::string format_utc_offset(UtcTime t) { return format_with(t, true, "+00:00"); }
std::string format_utc_seconds(UtcTime t) { return format_with(t, false, "Z"); }

std::optional<UtcTime> parse_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The year read checks bounds first, then s.size() >= 19 makes every index from 4 to 18 valid
  // for the checks that follow.
  if (!digits_at(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits_at(s, 5, 2, month) ||
      s[7] != '-' || !digits_at(s, 8, 2, day))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits_at(s, 11, 2, hour) || s[13] != ':' || !digits_at(s, 14, 2, minute) || s[16] != ':' ||
      !digits_at(s, 17, 2, second))
    return std::nullopt;
  // A second of 60 is rejected, and ymd.ok() rejects dates that do not exist, such as February 30.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    int kept = 0;
    // Digits beyond the ninth are read but dropped, which truncates to nanoseconds. Shorter
    // fractions are scaled up afterwards, so ".5" becomes 500000000.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (kept < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++kept;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (; kept < 9; ++kept) nanos *= 10;
  }
  // A zone designator is required, so a bare "2024-01-01T00:00:00" fails here.
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The offset must be exactly ±HH:MM. The pos + 3 check keeps s[pos + 3] in range.
    if (!digits_at(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits_at(s, pos + 4, 2, om))
      return std::nullopt;
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  UtcTime t = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} + nanoseconds{nanos};
  // Subtracting the offset turns local time into UTC: "10:00+02:00" becomes 08:00Z.
  return t - minutes{offset_minutes};
}

}  // namespace bramble::core
