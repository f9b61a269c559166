#pragma once
// App notices: things the program did on its own that the user is told about once. They are
// kept as one compact JSON list under the key-value key "bramble.app-notices", oldest first, at
// most the 50 newest.
#include <bramble/core/time.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bramble/store/error.hpp"

namespace bramble::store {
class Connection;
}

namespace bramble::store::notices {

inline constexpr std::string_view kKey = "bramble.app-notices";
inline constexpr std::size_t kMaxNotices = 50;

enum class AppNoticeKind : std::uint8_t {
  connections_reset,
  database_moved_aside,
  schema_set_back,
  signed_out,
  scheduled_run_not_started,
  scheduled_run_not_recorded,
  unknown,  // never recorded; any kind text this version does not know
};

std::string_view kind_text(AppNoticeKind kind);
// Any text this version does not know reads as `unknown`.
AppNoticeKind kind_from_text(std::string_view text);
// A kind as JSON: its tag as a string, or an object with one member named by the tag whose value
// is null (as the front end may send it); none for any other value.
std::optional<AppNoticeKind> kind_from_json(const nlohmann::json& value);

struct AppNotice {
  AppNoticeKind kind = AppNoticeKind::unknown;
  core::UtcTime at{};
  bool seen = false;
  bool operator==(const AppNotice&) const = default;
};

// Reads a stored list; none when the text is not a readable list (no partial read).
std::optional<std::vector<AppNotice>> parse_list(std::string_view text);
std::string write_list(const std::vector<AppNotice>& list);

// The new stored list with {kind, at, unseen} appended, or none when nothing is to be written
// (a kind that is not repeated already waits unseen).
std::optional<std::string> push(const std::optional<std::string>& existing, AppNoticeKind kind, core::UtcTime at);
std::optional<std::string> push_now(const std::optional<std::string>& existing, AppNoticeKind kind);

// The stored list text, none when the key is absent. Callers hold the store's connection lock.
Result<std::optional<std::string>> read(Connection& connection);
// Records one notice stamped now.
Result<void> record(Connection& connection, AppNoticeKind kind);

}  // namespace bramble::store::notices
