/*
 * Keeps a short list of app notices as JSON text under one key in the kv table. `record` reads the
 * stored text, `push` decodes it with `parse_list`, applies the duplicate rule for some kinds,
 * appends the new notice, trims the list to `kMaxNotices` and encodes it with `write_list`, and
 * `record` then upserts the result. Kinds go to and from text through a single table indexed by
 * the enum's value.
 */
#include "bramble/store/notices.hpp"

#include <bramble/core/json_text.hpp>

#include <nlohmann/json.hpp>

#include <vector>

#include "bramble/store/sqlite.hpp"
#include "strict_json.hpp"

namespace bramble::store::notices {

namespace {

// Entry i must be the text for the kind whose value is i, since kind_text and kind_from_text both
// index this table.
constexpr std::string_view kKindTexts[] = {"connections_reset",         "database_moved_aside",
                                           "schema_set_back",           "signed_out",
                                           "scheduled_run_not_started", "scheduled_run_not_recorded",
                                           "unknown"};

// For these kinds, a new notice is not added while an unseen one of the same kind is still in the
// list.
bool waits_once(AppNoticeKind kind) {
  return kind == AppNoticeKind::connections_reset || kind == AppNoticeKind::scheduled_run_not_started ||
         kind == AppNoticeKind::scheduled_run_not_recorded;
}

}  // namespace

std::string_view kind_text(AppNoticeKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

AppNoticeKind kind_from_text(std::string_view text) {
  // The loop stops before the final entry. Any unmatched text, including "unknown" itself, falls
  // through to AppNoticeKind::unknown.
  for (std::size_t i = 0; i + 1 < std::size(kKindTexts); ++i) {
    if (kKindTexts[i] == text) return static_cast<AppNoticeKind>(i);
  }
  return AppNoticeKind::unknown;
}

std::optional<AppNoticeKind> kind_from_json(const nlohmann::json& value) {
  // A plain string form such as "signed_out" is accepted. Unrecognised names become unknown rather
  // than failing.
  if (value.is_string()) return kind_from_text(value.get_ref<const std::string&>());
  // The object form: one member named by the tag, whose value is null.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return kind_from_text(value.begin().key());
  }
  return std::nullopt;
}

// All or nothing: one malformed item, missing field, bad timestamp or non-boolean seen rejects the
// whole list. A missing seen counts as false.
std::optional<std::vector<AppNotice>> parse_list(std::string_view text) {
  auto value = parse_strict(text);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<AppNotice> list;
  for (const auto& item : *value) {
    if (!item.is_object()) return std::nullopt;
    auto kind = item.find("kind");
    auto at = item.find("at");
    if (kind == item.end() || at == item.end() || !at->is_string()) return std::nullopt;
    auto read_kind = kind_from_json(*kind);
    if (!read_kind) return std::nullopt;
    auto when = core::parse_rfc3339(at->get_ref<const std::string&>());
    if (!when) return std::nullopt;
    AppNotice notice{*read_kind, *when, false};
    if (auto seen = item.find("seen"); seen != item.end()) {
      if (!seen->is_boolean()) return std::nullopt;
      notice.seen = seen->get<bool>();
    }
    list.push_back(notice);
  }
  return list;
}

// Always writes seen and the string form of kind, which parse_list reads back.
std::string write_list(const std::vector<AppNotice>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"kind\":";
    core::append_json_string(out, kind_text(list[i].kind));
    out += ",\"at\":";
    core::append_json_string(out, core::format_utc_z(list[i].at));
    out += list[i].seen ? ",\"seen\":true}" : ",\"seen\":false}";
  }
  out += ']';
  return out;
}

// A nullopt return means there is nothing to store. Stored text that fails to parse is dropped and
// replaced by a list holding only the new notice. After appending, any overflow is removed from
// the front, so the newest kMaxNotices entries stay.
std::optional<std::string> push(const std::optional<std::string>& existing, AppNoticeKind kind, core::UtcTime at) {
  std::vector<AppNotice> list;
  if (existing) list = parse_list(*existing).value_or(std::vector<AppNotice>{});
  if (waits_once(kind)) {
    for (const auto& notice : list) {
      if (notice.kind == kind && !notice.seen) return std::nullopt;
    }
  }
  list.push_back({kind, at, false});
  if (list.size() > kMaxNotices) list.erase(list.begin(), list.end() - kMaxNotices);
  return write_list(list);
}

std::optional<std::string> push_now(const std::optional<std::string>& existing, AppNoticeKind kind) {
  return push(existing, kind, std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

// Gives nullopt when the key has no row.
Result<std::optional<std::string>> read(Connection& connection) {
  auto stmt = connection.prepare_cached("SELECT value FROM kv WHERE key=?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind(1, kKey); !r) return std::unexpected(r.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return stmt->optional_text(0);
}

// Read, push and write run as separate statements. When push declines a duplicate, nothing is
// written.
Result<void> record(Connection& connection, AppNoticeKind kind) {
  auto existing = read(connection);
  if (!existing) return std::unexpected(existing.error());
  auto text = push_now(*existing, kind);
  if (!text) return {};
  auto stmt = connection.prepare_cached(
      "INSERT INTO kv(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind(1, kKey); !r) return r;
  if (auto r = stmt->bind(2, *text); !r) return r;
  return stmt->run();
}

}  // namespace bramble::store::notices
