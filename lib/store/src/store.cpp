#include "bramble/store/store.hpp"

#include <bramble/core/time.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "bramble/store/aside.hpp"
#include "bramble/store/diagnostics.hpp"
#include "bramble/store/encryption.hpp"
#include "bramble/store/migrations.hpp"
#include "text.hpp"

namespace bramble::store {

namespace fs = std::filesystem;
using core::Uuid;

namespace {

// Inserts the pair, or, when the key is already present, overwrites only its value, so writing an
// existing key never fails on the conflict.
constexpr std::string_view kUpsert =
    "INSERT INTO kv(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value";

// Sorts decode errors into JSON categories: the three codes checked here count as syntax, and any
// other code, including ones not listed, counts as data.
JsonCategory category_of(const core::DecodeError& error) {
  if (error.code == "syntax" || error.code == "too_deep" || error.code == "trailing_characters") {
    return JsonCategory::syntax;
  }
  return JsonCategory::data;
}

// Keeps the decoder's message unchanged; only the category is derived.
StoreError decode_failure(const core::DecodeError& error) {
  return StoreError::json(category_of(error), error.message);
}

// Chats that failed to read, reported once per run.
class ReportedRows {
 public:
  // Returns true only for the first call with a given session and seq in this process, because the
  // set insertion reports whether the pair was new; the mutex lets readers on several threads
  // share the set.
  bool first_time(const std::string& session, std::int64_t seq) {
    std::lock_guard lock(mutex_);
    return rows_.emplace(session, seq).second;
  }

 private:
  std::mutex mutex_;
  std::set<std::pair<std::string, std::int64_t>> rows_;
};

// Function-local static: one set for the whole process, built on first use and never cleared, so
// each row is warned about at most once per run.
ReportedRows& reported_rows() {
  static ReportedRows rows;
  return rows;
}

// A malformed id is reported as a sqlite_api error carrying the quoted text.
Result<Uuid> parse_uuid(const std::string& text) {
  auto id = Uuid::parse(text);
  if (!id) return std::unexpected(StoreError::sqlite_api("\"" + text + "\" is not a UUID"));
  return *id;
}

std::string unreadable_chat_message(std::int64_t seq) {
  return "Part of this chat (event " + std::to_string(seq) +
         ") was saved in a form this version of Tidemark cannot read. Update Tidemark to open it.";
}

// Finds chats with an approval_requested event that no later event (higher seq in the same
// session) answers with an approval_resolved or tool_result carrying the same id. DISTINCT gives
// each chat once even when it has several open requests, and the join pairs it with its project
// from sessions.
std::string awaiting_approval_sql() {
  return "SELECT DISTINCT r.session_id, s.project_id FROM events r\n"
         "             JOIN sessions s ON s.session_id = r.session_id\n"
         "             WHERE " +
         sql::kind_condition("r.body", "approval_requested", "id") +
         " AND NOT EXISTS (\n"
         "                SELECT 1 FROM events d WHERE d.session_id = r.session_id AND d.seq > r.seq\n"
         "                    AND (" +
         sql::kind_condition("d.body", "approval_resolved", "id") + " OR " +
         sql::kind_condition("d.body", "tool_result", "id") +
         ")\n"
         "                    AND json_extract(d.body, '$.id') = json_extract(r.body, '$.id'))";
}

// Shared by kv_set and by mark_notices_seen, which passes in the connection handed to its
// transaction. The statement comes from the connection's cache, so repeated calls reuse it.
Result<void> upsert(Connection& connection, std::string_view key, std::string_view value) {
  auto stmt = connection.prepare_cached(std::string(kUpsert));
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind(1, key); !r) return r;
  if (auto r = stmt->bind(2, value); !r) return r;
  return stmt->run();
}

}  // namespace

// Builds a one-line title. Runs of white space collapse to a single space, leading and trailing
// white space is dropped, and at most 60 Unicode scalars (spaces included) are kept. For example "
// fix   the bug " becomes "fix the bug". A single 61-letter word keeps its first 60 letters and
// gains an ellipsis, and empty or all-white text gives "New chat".
std::string chat_title(std::string_view text) {
  std::string joined;
  std::size_t kept = 0;
  bool cut = false;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = next_scalar(text, pos);
    if (is_white_space(c)) {
      // A space is owed only after some text and is written lazily, so a trailing space never
      // appears.
      pending_space = !joined.empty();
      continue;
    }
    if (pending_space) {
      // The owed space would be the 61st scalar, so the title is cut here rather than ending in a
      // space.
      if (kept == 60) {
        cut = true;
        break;
      }
      joined += ' ';
      ++kept;
      pending_space = false;
    }
    // Reached only when more visible text follows a full title; exactly 60 scalars with nothing
    // after them are not marked as cut.
    if (kept == 60) {
      cut = true;
      break;
    }
    append_utf8(joined, c);
    ++kept;
  }
  if (joined.empty()) return "New chat";
  if (cut) joined += "\u2026";
  return joined;
}

// Copies a StoreError chain into core::Failure links. Causes are gathered outermost first, then
// built from the innermost up, so each link's cause points at the one below it. For A caused by B
// caused by C, C is built first, B takes C as its cause, and the outer A takes B. Only the outer
// link passes the original error to Failure::of.
core::Failure to_failure(const StoreError& error) {
  // The links below the outermost keep their own sentences; codes are the chain's.
  std::shared_ptr<const core::Failure> below;
  std::vector<const StoreError*> chain;
  for (const StoreError* e = error.cause(); e != nullptr; e = e->cause()) chain.push_back(e);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    core::Failure link(error_kind(**it), (*it)->message());
    link.cause = below;
    below = std::make_shared<const core::Failure>(std::move(link));
  }
  core::Failure outer = core::Failure::of(error_kind(error), error.message(), error);
  outer.cause = below;
  return outer;
}

// ---- opening ----

Result<std::shared_ptr<SqliteStore>> SqliteStore::open(const fs::path& path, const keys::DatabaseKey& key) {
  // An empty parent, as with a bare file name, means the current folder, which is not created.
  if (fs::path folder = path.parent_path(); !folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(fs_error(ec, "couldn't create", folder));
  }
  if (auto together = aside::check_together(path); !together) return std::unexpected(together.error());

  std::optional<fs::path> moved_plain;
  // The header is read before create_private. A file that already holds a plain SQLite database is
  // moved aside and its new path kept, so a fresh encrypted file takes its place.
  auto first = encryption::header(path);
  if (!first) return std::unexpected(first.error());
  if (first->has_value() && encryption::is_plain_sqlite(**first)) {
    auto moved = aside::move_aside(path, aside::AsideReason::Unencrypted);
    if (!moved) return std::unexpected(moved.error());
    moved_plain = std::move(*moved);
  }
  if (auto created = encryption::create_private(path); !created) return std::unexpected(created.error());

  // The header is read again after creation. When it is present and not plain SQLite, the key is
  // tried before connecting. A key that fails gives damaged when encryption::damaged says so, and
  // otherwise locked with wrong_key. A missing header skips this check.
  auto second = encryption::header(path);
  if (!second) return std::unexpected(second.error());
  if (second->has_value() && !encryption::is_plain_sqlite(**second)) {
    auto fits = encryption::opens(path, key);
    if (!fits) return std::unexpected(fits.error());
    if (!*fits) {
      auto broken = encryption::damaged(path, key);
      if (!broken) return std::unexpected(broken.error());
      return std::unexpected(*broken ? StoreError::damaged() : StoreError::locked(LockedReason::wrong_key));
    }
  }

  auto connection = encryption::connect(path, key);
  if (!connection) return std::unexpected(connection.error());
  for (std::string_view pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                                  "PRAGMA foreign_keys = ON", "PRAGMA secure_delete = ON"}) {
    if (auto set = connection->exec(pragma); !set) return std::unexpected(set.error());
  }

  // found holds the value migrate returns; it decides the clean-up and the schema_set_back notice
  // below.
  std::uint32_t found = 0;
  {
    // snapshot_before_migrating runs before migrate, so if it fails, the open stops before any
    // migration step.
    auto lock = snapshot_before_migrating(*connection, path, kSchemaVersion);
    if (!lock) return std::unexpected(lock.error());
    auto migrated = migrate(*connection, migration_steps());
    // The migration lock, when taken, ends here whatever the outcome.
    if (!migrated) return std::unexpected(migrated.error());
    found = *migrated;
  }
  // Runs only when migrate reports 1 or less. Failures of VACUUM and of the checkpoint are ignored
  // and do not stop the open.
  if (found <= 1) {
    // Gives back the space freed by compaction and empties the write-ahead log.
    (void)connection->exec("VACUUM");
    (void)connection->query_integer("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  if (auto restricted = encryption::restrict(path); !restricted) return std::unexpected(restricted.error());

  std::shared_ptr<SqliteStore> store(new SqliteStore(path, std::move(*connection)));
  // The moved-aside path is stored under kPlainDatabaseMovedAsideKey after lossy_utf8 conversion.
  // Failing to store it fails the open, while a failed notice is ignored.
  if (moved_plain) {
    if (auto stored = store->kv_set(kPlainDatabaseMovedAsideKey, lossy_utf8(moved_plain->string())); !stored) {
      return std::unexpected(stored.error());
    }
    (void)store->record_notice(notices::AppNoticeKind::database_moved_aside);
  }
  // A version above kSchemaVersion records the schema_set_back notice, and that call's result is
  // ignored.
  if (found > kSchemaVersion) (void)store->record_notice(notices::AppNoticeKind::schema_set_back);
  return store;
}

// ---- the session log ----

Result<core::EventRecord> SqliteStore::append_record(const Uuid& session, core::Event event) {
  // Serialising and timestamping happen before the lock is taken, so only the database work is
  // serialised.
  const std::string body = core::write_event(event);
  // The same instant is written as ts and returned in the record.
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const std::string ts = core::format_utc_offset(now);
  const std::string session_text = session.to_string();
  // Durable event kinds make this one write use full sync; the settings go back to NORMAL
  // afterwards.
  const bool durable = core::is_durable(event.tag());

  std::lock_guard lock(mutex_);
  if (durable) {
    if (auto r = connection_.exec("PRAGMA synchronous = FULL"); !r) return std::unexpected(r.error());
    // If fullfsync cannot be set, synchronous is put back to NORMAL before failing, so later
    // writes keep the usual setting.
    if (auto r = connection_.exec("PRAGMA fullfsync = true"); !r) {
      (void)connection_.exec("PRAGMA synchronous = NORMAL");
      return std::unexpected(r.error());
    }
  }
  // The insert runs in a lambda so that, even when it fails, control still reaches the restore of
  // the sync settings below.
  auto inserted = [&]() -> Result<std::int64_t> {
    // seq is computed in the same statement as one more than the session's highest, so a new
    // session starts at 1 and a session whose last event is 5 gets 6; RETURNING hands that number
    // back. schema_version is stored as 1 and parent_seq as NULL.
    auto stmt = connection_.prepare_cached(
        "INSERT INTO events(session_id, seq, ts, schema_version, parent_seq, body)\n"
        "                 SELECT ?1, COALESCE(MAX(seq), 0) + 1, ?2, ?3, NULL, ?4 FROM events WHERE session_id = ?1\n"
        "                 RETURNING seq");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->bind(1, session_text); !r) return std::unexpected(r.error());
    if (auto r = stmt->bind(2, ts); !r) return std::unexpected(r.error());
    if (auto r = stmt->bind(3, std::int64_t{1}); !r) return std::unexpected(r.error());
    if (auto r = stmt->bind(4, body); !r) return std::unexpected(r.error());
    if (auto r = stmt->step_row(); !r) return std::unexpected(r.error());
    auto seq = stmt->integer(0);
    if (!seq) return std::unexpected(seq.error());
    if (auto r = stmt->run(); !r) return std::unexpected(r.error());  // finish the statement: commits
    return *seq;
  }();
  // Both settings are restored before any error is reported, and the insert's error takes
  // precedence over a restore error.
  if (durable) {
    auto synchronous = connection_.exec("PRAGMA synchronous = NORMAL");
    auto fullfsync = connection_.exec("PRAGMA fullfsync = false");
    if (!inserted) return std::unexpected(inserted.error());
    if (!synchronous) return std::unexpected(synchronous.error());
    if (!fullfsync) return std::unexpected(fullfsync.error());
  }
  if (!inserted) return std::unexpected(inserted.error());
  // The record mirrors the row just written: seq from RETURNING, schema version 1, no parent.
  return core::EventRecord{session, *inserted, now, 1, std::nullopt, std::move(event)};
}

// Returns the session's events with seq at or above from_seq, in ascending order. A row whose body
// fails to decode, or whose ts is not RFC 3339, is either skipped with a warning or fails the
// whole read, as decided below.
Result<std::vector<core::EventRecord>> SqliteStore::read_chat(const Uuid& session, std::int64_t from_seq) {
  const std::string session_text = session.to_string();
  std::vector<core::EventRecord> records;
  std::lock_guard lock(mutex_);
  auto stmt =
      connection_.prepare("SELECT seq,ts,schema_version,parent_seq,body FROM events WHERE session_id=?1 AND seq>=?2 "
                          "ORDER BY seq");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind(1, session_text); !r) return std::unexpected(r.error());
  if (auto r = stmt->bind(2, from_seq); !r) return std::unexpected(r.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto seq = stmt->integer(0);
    if (!seq) return std::unexpected(seq.error());
    auto ts = stmt->text(1);
    if (!ts) return std::unexpected(ts.error());
    auto schema_version = stmt->integer(2);
    if (!schema_version) return std::unexpected(schema_version.error());
    auto parent_seq = stmt->optional_integer(3);
    if (!parent_seq) return std::unexpected(parent_seq.error());
    auto body = stmt->text(4);
    if (!body) return std::unexpected(body.error());

    std::optional<StoreError> failure;
    auto event = core::read_event(*body);
    std::optional<core::UtcTime> when;
    // The timestamp is checked only when the body decoded, so failure holds the first problem
    // found.
    if (!event) {
      failure = decode_failure(event.error());
    } else if (when = core::parse_rfc3339(*ts); !when) {
      failure = StoreError::timestamp("\"" + *ts + "\" is not an RFC 3339 time");
    }
    if (!failure) {
      // A stored version outside 0 to 4294967295 cannot be narrowed to uint32_t, so it fails the
      // read instead of being skipped.
      if (*schema_version < 0 || *schema_version > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(StoreError::sqlite_api("schema_version " + std::to_string(*schema_version) +
                                                      " is out of range"));
      }
      records.push_back(core::EventRecord{session, *seq, *when, static_cast<std::uint32_t>(*schema_version),
                                          *parent_seq, std::move(*event)});
      continue;
    }

    // Undecodable: a must-decode kind (or one that cannot be told) fails the read.
    std::optional<std::string> kind;
    // The body is parsed again loosely, without exceptions, only to find a string type field;
    // invalid JSON or a non-object leaves kind empty.
    nlohmann::json plain = nlohmann::json::parse(*body, nullptr, false);
    if (!plain.is_discarded() && plain.is_object()) {
      if (auto type = plain.find("type"); type != plain.end() && type->is_string()) kind = type->get<std::string>();
    }
    // A kind name this version does not know gives no tag, and such rows are skipped. A known tag
    // fails the read only when must_decode says so.
    auto tag = kind ? core::tag_from_name(*kind) : std::nullopt;
    if (!kind || (tag && core::must_decode(*tag))) {
      return std::unexpected(std::move(*failure).wrap(unreadable_chat_message(*seq)));
    }
    // The warning is logged once per session and seq for the process, so rereading a chat does not
    // repeat it; the row is skipped either way.
    if (reported_rows().first_time(session_text, *seq)) {
      diagnose(DiagnosticLevel::warning, "bramble_store", "skipping an event this version cannot read",
               {{"session", session_text},
                {"seq", std::to_string(*seq)},
                {"kind", *kind},
                {"error", store::error_kind(*failure)}});
    }
  }
  return records;
}

// Lists one project's chats, most recently started first.
Result<std::vector<core::SessionMeta>> SqliteStore::list_chats(const Uuid& project) {
  std::vector<core::SessionMeta> chats;
  std::lock_guard lock(mutex_);
  // The last-active time is the ts of the newest event whose body text does not begin with the
  // session_renamed type prefix, so a rename alone does not make a chat look active. A chat with
  // no such event falls back to started_at.
  auto stmt = connection_.prepare_cached(
      "SELECT s.session_id, s.started_at, s.last_seq, s.first_message, s.renamed,\n"
      "                IFNULL((SELECT e.ts FROM events e WHERE e.session_id = s.session_id\n"
      "                    AND e.body NOT LIKE '{\"type\":\"session_renamed\"%'\n"
      "                    ORDER BY e.seq DESC LIMIT 1), s.started_at)\n"
      "             FROM sessions s WHERE s.project_id = ?1 ORDER BY s.started_at DESC");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind(1, project.to_string()); !r) return std::unexpected(r.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id_text = stmt->text(0);
    if (!id_text) return std::unexpected(id_text.error());
    auto id = parse_uuid(*id_text);
    if (!id) return std::unexpected(id.error());
    auto started_at = stmt->text(1);
    if (!started_at) return std::unexpected(started_at.error());
    auto last_seq = stmt->integer(2);
    if (!last_seq) return std::unexpected(last_seq.error());
    auto first_message = stmt->optional_text(3);
    if (!first_message) return std::unexpected(first_message.error());
    auto renamed = stmt->optional_text(4);
    if (!renamed) return std::unexpected(renamed.error());
    auto last_active = stmt->text(5);
    if (!last_active) return std::unexpected(last_active.error());
    // A rename wins over the first message. Both go through chat_title, and a chat with neither
    // gets "New chat".
    std::string title = *renamed ? chat_title(**renamed) : *first_message ? chat_title(**first_message) : "New chat";
    chats.push_back(core::SessionMeta{*id, project, std::move(title), std::move(*started_at), *last_seq,
                                      std::move(*last_active)});
  }
  return chats;
}

Result<std::optional<core::Event>> SqliteStore::first_event(const Uuid& session) {
  std::string body;
  {
    std::lock_guard lock(mutex_);
    auto stmt = connection_.prepare("SELECT body FROM events WHERE session_id=?1 ORDER BY seq LIMIT 1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto r = stmt->bind(1, session.to_string()); !r) return std::unexpected(r.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // A session with no events gives an empty optional, not an error.
    if (!*row) return std::optional<core::Event>();
    auto text = stmt->text(0);
    if (!text) return std::unexpected(text.error());
    body = std::move(*text);
  }
  auto event = core::read_event(body);
  // Unlike read_chat, an undecodable first event is always an error.
  if (!event) return std::unexpected(decode_failure(event.error()).wrap("the chat's first event could not be read"));
  return std::optional<core::Event>(std::move(*event));
}

// Deletes the session's event rows; the result is true when changes() counts at least one removed
// row.
Result<bool> SqliteStore::delete_session(const Uuid& session) {
  std::lock_guard lock(mutex_);
  auto stmt = connection_.prepare("DELETE FROM events WHERE session_id=?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind(1, session.to_string()); !r) return std::unexpected(r.error());
  if (auto r = stmt->run(); !r) return std::unexpected(r.error());
  return connection_.changes() > 0;
}

// No session row gives an empty optional, while a stored id that is not a UUID is an error.
Result<std::optional<Uuid>> SqliteStore::chat_project(const Uuid& session) {
  std::lock_guard lock(mutex_);
  auto stmt = connection_.prepare("SELECT project_id FROM sessions WHERE session_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind(1, session.to_string()); !r) return std::unexpected(r.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Uuid>();
  auto text = stmt->text(0);
  if (!text) return std::unexpected(text.error());
  auto id = parse_uuid(*text);
  if (!id) return std::unexpected(id.error());
  return std::optional<Uuid>(*id);
}

// A missing session and a NULL renamed both give an empty optional. A stored title is normalised
// by chat_title, as list_chats does.
Result<std::optional<std::string>> SqliteStore::chat_renamed_title(const Uuid& session) {
  std::lock_guard lock(mutex_);
  auto stmt = connection_.prepare("SELECT renamed FROM sessions WHERE session_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind(1, session.to_string()); !r) return std::unexpected(r.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  auto renamed = stmt->optional_text(0);
  if (!renamed) return std::unexpected(renamed.error());
  if (!*renamed) return std::optional<std::string>();
  return std::optional<std::string>(chat_title(**renamed));
}

// The SQL text is built once per process and then served from the connection's statement cache.
// Each result pairs a chat id with its project id.
Result<std::vector<std::pair<Uuid, Uuid>>> SqliteStore::chats_awaiting_approval() {
  static const std::string sql = awaiting_approval_sql();
  std::vector<std::pair<Uuid, Uuid>> chats;
  std::lock_guard lock(mutex_);
  auto stmt = connection_.prepare_cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto chat = stmt->text(0);
    if (!chat) return std::unexpected(chat.error());
    auto project = stmt->text(1);
    if (!project) return std::unexpected(project.error());
    auto chat_id = parse_uuid(*chat);
    if (!chat_id) return std::unexpected(chat_id.error());
    auto project_id = parse_uuid(*project);
    if (!project_id) return std::unexpected(project_id.error());
    chats.emplace_back(*chat_id, *project_id);
  }
  return chats;
}

// append, read and list wrap the store's own methods and convert any StoreError with to_failure;
// append keeps only seq from the new record.
std::expected<std::int64_t, core::Failure> SqliteStore::append(const Uuid& session, core::Event event) {
  auto record = append_record(session, std::move(event));
  if (!record) return std::unexpected(to_failure(record.error()));
  return record->seq;
}

std::expected<std::vector<core::EventRecord>, core::Failure> SqliteStore::read(const Uuid& session,
                                                                               std::int64_t from_seq) {
  auto records = read_chat(session, from_seq);
  if (!records) return std::unexpected(to_failure(records.error()));
  return std::move(*records);
}

std::expected<std::vector<core::SessionMeta>, core::Failure> SqliteStore::list(const Uuid& project) {
  auto chats = list_chats(project);
  if (!chats) return std::unexpected(to_failure(chats.error()));
  return std::move(*chats);
}

// Prefers the kind of a StoreError carried in the failure. Otherwise it uses the failure's code,
// or "other" when that is empty.
std::string SqliteStore::error_kind(const core::Failure& error) const {
  if (const auto* store_error = error.find<StoreError>()) return store::error_kind(*store_error);
  return error.code.empty() ? "other" : error.code;
}

// ---- key-value settings and notices ----

Result<std::optional<std::string>> SqliteStore::kv_get(std::string_view key) {
  // A missing key and a NULL value both give an empty optional.
  std::lock_guard lock(mutex_);
  auto stmt = connection_.prepare_cached("SELECT value FROM kv WHERE key=?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind(1, key); !r) return std::unexpected(r.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return stmt->optional_text(0);
}

Result<void> SqliteStore::kv_set(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  return upsert(connection_, key, value);
}

// true only when a row was removed.
Result<bool> SqliteStore::kv_delete(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto stmt = connection_.prepare_cached("DELETE FROM kv WHERE key=?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind(1, key); !r) return std::unexpected(r.error());
  if (auto r = stmt->run(); !r) return std::unexpected(r.error());
  return connection_.changes() > 0;
}

// notices::record runs inside connection_.immediate, using the connection it is handed.
Result<void> SqliteStore::record_notice(notices::AppNoticeKind kind) {
  std::lock_guard lock(mutex_);
  return connection_.immediate([&](Connection& c) { return notices::record(c, kind); });
}

// A missing list gives an empty vector, and so does stored text that parse_list cannot read, so
// bad text never makes this call fail.
Result<std::vector<notices::AppNotice>> SqliteStore::notices() {
  std::lock_guard lock(mutex_);
  auto text = notices::read(connection_);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::vector<notices::AppNotice>();
  return notices::parse_list(**text).value_or(std::vector<notices::AppNotice>{});
}

// Reads, marks and writes back the list inside one immediate transaction. Kinds not in the list
// are not added, and an unreadable stored list is written back as an empty one.
Result<void> SqliteStore::mark_notices_seen(std::span<const notices::AppNoticeKind> kinds) {
  std::lock_guard lock(mutex_);
  return connection_.immediate([&](Connection& c) -> Result<void> {
    auto text = notices::read(c);
    if (!text) return std::unexpected(text.error());
    std::vector<notices::AppNotice> list;
    if (*text) list = notices::parse_list(**text).value_or(std::vector<notices::AppNotice>{});
    for (auto& notice : list) {
      if (std::find(kinds.begin(), kinds.end(), notice.kind) != kinds.end()) notice.seen = true;
    }
    return upsert(c, notices::kKey, notices::write_list(list));
  });
}

}  // namespace bramble::store
