#pragma once
// UTC instants and their RFC 3339 texts.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace bramble::core {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2026-01-02T03:04:05Z", with 3, 6 or 9 fraction digits only when the sub-second part is not
// zero (the fewest that hold it exactly). The form of times inside events.
std::string format_utc_z(UtcTime t);
// The same with the numeric offset "+00:00" in place of "Z".
std::string format_utc_offset(UtcTime t);
// Whole seconds and "Z": "2026-01-02T03:04:05Z".
std::string format_utc_seconds(UtcTime t);

// Reads any RFC 3339 date-time ("T", "t" or a space between date and time; "Z", "z" or a
// numeric offset; any number of fraction digits, kept to the nanosecond) and converts it to UTC.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace bramble::core
