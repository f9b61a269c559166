/*
 * Builds the SQL text for each schema migration and applies the migrations in order to an SQLite
 * connection. Helpers in `sql` assemble statements from shared JSON-prefix conditions, and each
 * `step_` function runs one batch. `migration_steps` lists the steps so that step k, at index k-1,
 * brings the database's `user_version` from k-1 to k. `snapshot_before_migrating` compares the
 * stored version with a target and, for a non-empty database that is behind, takes the migration
 * lock and saves a copy. `migrate` runs the missing steps inside one `BEGIN IMMEDIATE` transaction
 * and records the final version.
 */
#include "bramble/store/migrations.hpp"

#include <limits>

#include "bramble/store/aside.hpp"
#include "bramble/store/compaction.hpp"
#include "bramble/store/diagnostics.hpp"
#include "bramble/store/sqlite.hpp"

namespace bramble::store {

namespace sql {

namespace {

std::string str(std::string_view text) { return std::string(text); }

// Matches any event that can feed `chat_text`: a user message, an assistant text chunk or a turn
// end. `p` is a row alias such as OLD or NEW, and `.body` is appended to it.
std::string chat_condition(std::string_view p) {
  const std::string body = str(p) + ".body";
  return "(" + kind_condition(body, "user_message", "text") + " OR " + kind_condition(body, "assistant_text", "text") +
         " OR " + turn_end_condition(body) + ")";
}

// Produces the column list and SELECT that follow `INSERT ... INTO sessions`. Callers append their
// own FROM and WHERE. `a` names the session_started event. last_seq is the session's largest seq,
// first_message is its earliest user message and renamed is its latest session_renamed title, both
// cut to 1000 characters. Inside a trigger the subqueries see only the rows stored so far.
std::string session_row(std::string_view a) {
  const std::string alias(a);
  return "(session_id, project_id, started_at, last_seq, first_message, renamed) SELECT " + alias + ".session_id, " +
         "json_extract(" + alias + ".body, '$.project'), " + alias + ".ts, " +
         "(SELECT MAX(seq) FROM events WHERE session_id = " + alias + ".session_id), " +
         "(SELECT substr(json_extract(body, '$.text'), 1, 1000) FROM events WHERE session_id = " + alias +
         ".session_id AND " + kind_condition("body", "user_message", "text") + " ORDER BY seq LIMIT 1), " +
         "(SELECT substr(json_extract(body, '$.title'), 1, 1000) FROM events WHERE session_id = " + alias +
         ".session_id AND " + kind_condition("body", "session_renamed", "title") + " ORDER BY seq DESC LIMIT 1)";
}

// Derived table over the events matching `x`. `ended` is 1 on turn_ended rows, and `turn` is the
// running count of turn ends up to and including the row. Example: seqs 1 user, 2 reply, 3
// turn_ended, 4 reply give turns 0, 0, 1, 1, so the turn end that closes a group of replies
// carries their turn plus one.
std::string turn_table(std::string_view x) {
  const std::string ended = "body LIKE '{\"type\":\"turn_ended\"%'";
  return "(SELECT session_id, seq, rowid AS pos, " + ended + " AS ended, " +
         kind_condition("body", "assistant_text", "text") + " AS reply, SUM(" + ended +
         ") OVER (PARTITION BY session_id ORDER BY seq) AS turn FROM events WHERE " + str(x) + ")";
}

// Lists the chat_text_rows to write for the events matching `x`. Each user message gives one row
// with end_seq NULL. Each closed turn gives one row from its first reply seq to the seq of the
// turn_ended that closed it. Example: 1 user, 2 reply, 3 reply, 4 turn_ended yields (1, NULL) and
// (2, 4). Replies after the last turn end find no join partner and are left out. Ordering by the
// rowid of the message or turn end gives ids in the same order the append triggers would assign
// them.
std::string written_rows(std::string_view x) {
  const std::string turns = turn_table(x);
  return "SELECT session_id, seq, end_seq FROM ( SELECT session_id, seq, NULL AS end_seq, rowid AS pos FROM events "
         "WHERE (" +
         str(x) + ") AND " + kind_condition("body", "user_message", "text") +
         " UNION ALL SELECT r.session_id, MIN(r.seq), t.seq, t.pos FROM " + turns + " r JOIN " + turns +
         " t ON t.session_id = r.session_id AND t.ended AND t.turn = r.turn + 1 WHERE r.reply GROUP BY r.session_id, "
         "r.turn ) ORDER BY pos";
}

// Copies text into chat_text for the chat_text_rows selected by `x`, reusing the row's id as the
// FTS rowid so both tables share one key. A user row takes the text of its own event. A reply row
// joins, with no separator and in seq order, the assistant_text texts from seq up to but not
// including end_seq.
std::string fill(std::string_view x) {
  return "INSERT INTO chat_text(rowid, text, session_id, seq) SELECT r.id, CASE WHEN r.end_seq IS NULL THEN (SELECT "
         "json_extract(body, '$.text') FROM events WHERE session_id = r.session_id AND seq = r.seq) ELSE (SELECT "
         "group_concat(json_extract(body, '$.text'), '' ORDER BY seq) FROM events WHERE session_id = r.session_id AND "
         "seq >= r.seq AND seq < r.end_seq AND " +
         kind_condition("body", "assistant_text", "text") + ") END, r.session_id, r.seq FROM chat_text_rows r WHERE " +
         str(x) + " ORDER BY r.id;";
}

// Selects the chat_text_rows ids touched by deleting OLD. The first part is the user-message row
// at the same seq. The second part is the latest reply row starting at or before OLD.seq, kept
// only if its end_seq reaches OLD.seq and OLD is a reply or turn end. Example: with row (2, 4),
// deleting reply seq 3 picks that row because 4 >= 3.
std::string removed_rows() {
  return "SELECT id FROM chat_text_rows WHERE session_id = OLD.session_id AND seq = OLD.seq AND end_seq IS NULL AND " +
         kind_condition("OLD.body", "user_message", "text") +
         " UNION ALL SELECT id FROM (SELECT id, end_seq FROM chat_text_rows WHERE session_id = OLD.session_id AND seq "
         "<= OLD.seq AND end_seq IS NOT NULL ORDER BY seq DESC LIMIT 1) WHERE end_seq >= OLD.seq AND (" +
         kind_condition("OLD.body", "assistant_text", "text") + " OR " + turn_end_condition("OLD.body") + ")";
}

}  // namespace

// Requires the body text to begin with `{"type":"tag`, so the type member must be serialized
// first. The json checks then confirm the type and that `member` is a JSON string. `json_type`
// reports a string as 'text'. All three arguments are pasted in unescaped, so they must be fixed
// identifiers.
std::string kind_condition(std::string_view body, std::string_view tag, std::string_view member) {
  const std::string b(body), t(tag), m(member);
  return b + " LIKE '{\"type\":\"" + t + "\"%' AND json_valid(" + b + ") AND json_extract(" + b + ", '$.type') = '" +
         t + "' AND json_type(" + b + ", '$." + m + "') = 'text'";
}

// Tests only the text prefix, with no JSON validity check.
std::string turn_end_condition(std::string_view body) { return str(body) + " LIKE '{\"type\":\"turn_ended\"%'"; }

std::string tag_condition(std::string_view body, std::string_view tag) {
  return str(body) + " LIKE '{\"type\":\"" + str(tag) + "\"%'";
}

// Joins one prefix test per indexed event kind with OR. The separator goes before every tag except
// the first.
std::string searched_condition(std::string_view body) {
  static constexpr std::string_view tags[] = {"user_message", "assistant_text", "skill_invoked", "tool_result",
                                              "file_written", "file_renamed",   "file_trashed",  "approval_requested"};
  std::string out;
  for (std::string_view tag : tags) {
    if (!out.empty()) out += " OR ";
    out += tag_condition(body, tag);
  }
  return out;
}

// events is keyed by (session_id, seq), so events_session covers the same columns as the primary
// key index. A later step drops it. kv holds named text values, which notices.cpp reads and
// writes.
std::string baseline_schema() {
  return "CREATE TABLE IF NOT EXISTS events(session_id TEXT NOT NULL, seq INTEGER NOT NULL, ts TEXT NOT NULL, "
         "schema_version INTEGER NOT NULL, parent_seq INTEGER, body TEXT NOT NULL, PRIMARY KEY(session_id,seq)); "
         "CREATE INDEX IF NOT EXISTS events_session ON events(session_id,seq); "
         "CREATE TABLE IF NOT EXISTS kv(key TEXT PRIMARY KEY, value TEXT NOT NULL);";
}

std::string drop_duplicate_session_index() { return "DROP INDEX IF EXISTS events_session;"; }

// Creates the sessions table and the triggers that keep it in step with events, then rebuilds it
// from scratch. On append, a session_started event inserts the row, and OR IGNORE keeps the first
// one. Each event raises last_seq, the first user message fills first_message once, and every
// rename overwrites renamed. A session row is removed only when its last event goes. In the
// backfill, ORDER BY e.seq with OR IGNORE lets the lowest-seq session_started win. Sessions with
// no such event get no row, so the UPDATEs match nothing for them.
std::string sessions_projection() {
  return "CREATE TABLE IF NOT EXISTS sessions( session_id TEXT PRIMARY KEY, project_id TEXT NOT NULL, started_at TEXT "
         "NOT NULL, last_seq INTEGER NOT NULL, first_message TEXT, renamed TEXT ); "
         "CREATE INDEX IF NOT EXISTS sessions_project ON sessions(project_id, started_at); "
         "CREATE TRIGGER IF NOT EXISTS sessions_on_append AFTER INSERT ON events BEGIN INSERT OR IGNORE INTO sessions " +
         session_row("NEW") + " WHERE " + kind_condition("NEW.body", "session_started", "project") +
         "; UPDATE sessions SET last_seq = MAX(last_seq, NEW.seq) WHERE session_id = NEW.session_id; "
         "UPDATE sessions SET first_message = substr(json_extract(NEW.body, '$.text'), 1, 1000) WHERE session_id = "
         "NEW.session_id AND first_message IS NULL AND " +
         kind_condition("NEW.body", "user_message", "text") +
         "; UPDATE sessions SET renamed = substr(json_extract(NEW.body, '$.title'), 1, 1000) WHERE session_id = "
         "NEW.session_id AND " +
         kind_condition("NEW.body", "session_renamed", "title") +
         "; END; "
         "CREATE TRIGGER IF NOT EXISTS sessions_on_delete AFTER DELETE ON events WHEN NOT EXISTS (SELECT 1 FROM events "
         "WHERE session_id = OLD.session_id) BEGIN DELETE FROM sessions WHERE session_id = OLD.session_id; END; "
         "DELETE FROM sessions; INSERT OR IGNORE INTO sessions " +
         session_row("e") + " FROM events e WHERE " + kind_condition("e.body", "session_started", "project") +
         " ORDER BY e.session_id, e.seq;";
}

// The partial unique index task_runs_slot allows only one non-manual run per task and
// scheduled_for. Manual runs may share a slot.
std::string scheduled_tasks() {
  return "CREATE TABLE IF NOT EXISTS scheduled_tasks( task_id TEXT PRIMARY KEY, project_id TEXT NOT NULL, "
         "project_root TEXT NOT NULL, name TEXT NOT NULL, prompt TEXT NOT NULL, schedule TEXT NOT NULL, enabled "
         "INTEGER NOT NULL, catch_up TEXT NOT NULL, grants TEXT NOT NULL, limits TEXT NOT NULL, state TEXT NOT NULL, "
         "active_since TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL ); "
         "CREATE TABLE IF NOT EXISTS task_runs( run_id TEXT PRIMARY KEY, task_id TEXT NOT NULL, origin TEXT NOT NULL, "
         "scheduled_for TEXT NOT NULL, started_at TEXT, ended_at TEXT, session_id TEXT, status TEXT NOT NULL, reason "
         "TEXT, summary TEXT, tokens_in INTEGER NOT NULL DEFAULT 0, tokens_out INTEGER NOT NULL DEFAULT 0 ); "
         "CREATE INDEX IF NOT EXISTS task_runs_task ON task_runs(task_id, scheduled_for); "
         "CREATE UNIQUE INDEX IF NOT EXISTS task_runs_slot ON task_runs(task_id, scheduled_for) WHERE origin <> "
         "'manual';";
}

// First form of the chat index, with no id mapping table. A user message adds its text. A turn end
// adds one row holding all replies since the previous turn end, or since seq 0 when there is none.
// HAVING COUNT(*) > 0 stops the aggregate from emitting a NULL-text row for a turn with no
// replies. The backfill's `turn < turns` leaves out replies after a session's last turn end.
std::string chat_index() {
  const std::string reply = kind_condition("body", "assistant_text", "text");
  const std::string ended = turn_end_condition("body");
  return "CREATE VIRTUAL TABLE IF NOT EXISTS chat_text USING fts5( text, session_id UNINDEXED, seq UNINDEXED, "
         "tokenize = 'porter unicode61 remove_diacritics 2' ); "
         "CREATE TRIGGER IF NOT EXISTS chat_text_on_message AFTER INSERT ON events WHEN " +
         kind_condition("NEW.body", "user_message", "text") +
         " BEGIN INSERT INTO chat_text(text, session_id, seq) VALUES (json_extract(NEW.body, '$.text'), "
         "NEW.session_id, NEW.seq); END; "
         "CREATE TRIGGER IF NOT EXISTS chat_text_on_reply AFTER INSERT ON events WHEN " +
         turn_end_condition("NEW.body") +
         " BEGIN INSERT INTO chat_text(text, session_id, seq) SELECT group_concat(json_extract(body, '$.text'), '' "
         "ORDER BY seq), NEW.session_id, MIN(seq) FROM events WHERE session_id = NEW.session_id AND seq < NEW.seq AND " +
         reply + " AND seq > COALESCE((SELECT MAX(seq) FROM events WHERE session_id = NEW.session_id AND seq < NEW.seq AND " +
         ended +
         "), 0) HAVING COUNT(*) > 0; END; "
         "CREATE TRIGGER IF NOT EXISTS chat_text_on_delete AFTER DELETE ON events WHEN NOT EXISTS (SELECT 1 FROM events "
         "WHERE session_id = OLD.session_id) BEGIN DELETE FROM chat_text WHERE session_id = OLD.session_id; END; "
         "DELETE FROM chat_text; INSERT INTO chat_text(text, session_id, seq) SELECT json_extract(body, '$.text'), "
         "session_id, seq FROM events WHERE " +
         kind_condition("body", "user_message", "text") +
         "; INSERT INTO chat_text(text, session_id, seq) SELECT group_concat(json_extract(body, '$.text'), '' ORDER BY "
         "seq), session_id, MIN(seq) FROM (SELECT session_id, seq, body, SUM(" +
         ended + ") OVER (PARTITION BY session_id ORDER BY seq) AS turn, SUM(" + ended +
         ") OVER (PARTITION BY session_id) AS turns FROM events) WHERE " + reply +
         " AND turn < turns GROUP BY session_id, turn;";
}

// event_text is a contentless trigram FTS5 table. Removing an entry needs the 'delete' command
// with the original body, which is why each trigger passes OLD.body. event_text_rows gives each
// (session_id, seq) a stable integer rowid. The update trigger always removes the old entry and
// re-adds it only when the new body still matches. The backfill clears both tables, refills them
// from all matching events and finishes with 'optimize'.
std::string event_index() {
  const std::string searched_new = searched_condition("NEW.body");
  const std::string searched_old = searched_condition("OLD.body");
  return "CREATE VIRTUAL TABLE IF NOT EXISTS event_text USING fts5( body, content = '', detail = none, tokenize = "
         "'trigram' ); "
         "INSERT INTO event_text(event_text, rank) VALUES ('secure-delete', 1); "
         "CREATE TABLE IF NOT EXISTS event_text_rows( id INTEGER PRIMARY KEY, session_id TEXT NOT NULL, seq INTEGER NOT "
         "NULL, UNIQUE(session_id, seq) ); "
         "CREATE TRIGGER IF NOT EXISTS event_text_on_append AFTER INSERT ON events WHEN " +
         searched_new +
         " BEGIN INSERT INTO event_text_rows(session_id, seq) VALUES (NEW.session_id, NEW.seq); INSERT INTO "
         "event_text(rowid, body) SELECT id, NEW.body FROM event_text_rows WHERE session_id = NEW.session_id AND seq = "
         "NEW.seq; END; "
         "CREATE TRIGGER IF NOT EXISTS event_text_on_delete AFTER DELETE ON events WHEN " +
         searched_old +
         " BEGIN INSERT INTO event_text(event_text, rowid, body) SELECT 'delete', id, OLD.body FROM event_text_rows "
         "WHERE session_id = OLD.session_id AND seq = OLD.seq; DELETE FROM event_text_rows WHERE session_id = "
         "OLD.session_id AND seq = OLD.seq; END; "
         "CREATE TRIGGER IF NOT EXISTS event_text_on_update AFTER UPDATE ON events WHEN " +
         searched_old + " OR " + searched_new +
         " BEGIN INSERT INTO event_text(event_text, rowid, body) SELECT 'delete', id, OLD.body FROM event_text_rows "
         "WHERE session_id = OLD.session_id AND seq = OLD.seq; DELETE FROM event_text_rows WHERE session_id = "
         "OLD.session_id AND seq = OLD.seq; INSERT INTO event_text_rows(session_id, seq) SELECT NEW.session_id, NEW.seq "
         "WHERE " +
         searched_new +
         "; INSERT INTO event_text(rowid, body) SELECT id, NEW.body FROM event_text_rows WHERE session_id = "
         "NEW.session_id AND seq = NEW.seq; END; "
         "INSERT INTO event_text(event_text) VALUES ('delete-all'); DELETE FROM event_text_rows; "
         "INSERT INTO event_text_rows(session_id, seq) SELECT session_id, seq FROM events WHERE " +
         searched_condition("body") +
         "; INSERT INTO event_text(rowid, body) SELECT r.id, e.body FROM event_text_rows r JOIN events e ON "
         "e.session_id = r.session_id AND e.seq = r.seq; "
         "INSERT INTO event_text(event_text) VALUES ('optimize');";
}

// Replaces the chat index with a version whose chat_text_rows maps each FTS rowid to (session_id,
// seq, end_seq), so single rows can be deleted. On a turn end, the reply row is filled by picking
// MAX(id) with the same session and end_seq. When HAVING inserts nothing, no row matches and
// nothing is filled. An update rebuilds every row of the old and new sessions through written_rows
// and fill. The final two statements backfill all sessions.
std::string chat_index_rebuild() {
  // Covers both sessions because an update may move an event from one session to another.
  const std::string both = "session_id IN (OLD.session_id, NEW.session_id)";
  const std::string removed = removed_rows();
  return "DROP TRIGGER IF EXISTS chat_text_on_message; DROP TRIGGER IF EXISTS chat_text_on_reply; DROP TRIGGER IF "
         "EXISTS chat_text_on_delete; DROP TRIGGER IF EXISTS chat_text_on_update; DROP TABLE IF EXISTS chat_text; DROP "
         "TABLE IF EXISTS chat_text_rows; "
         "CREATE VIRTUAL TABLE chat_text USING fts5( text, session_id UNINDEXED, seq UNINDEXED, tokenize = 'porter "
         "unicode61 remove_diacritics 2' ); "
         "INSERT INTO chat_text(chat_text, rank) VALUES ('secure-delete', 1); "
         "CREATE TABLE chat_text_rows( id INTEGER PRIMARY KEY, session_id TEXT NOT NULL, seq INTEGER NOT NULL, end_seq "
         "INTEGER, UNIQUE(session_id, seq) ); "
         "CREATE TRIGGER chat_text_on_message AFTER INSERT ON events WHEN " +
         kind_condition("NEW.body", "user_message", "text") +
         " BEGIN INSERT INTO chat_text_rows(session_id, seq) VALUES (NEW.session_id, NEW.seq); " +
         fill("r.session_id = NEW.session_id AND r.seq = NEW.seq") +
         " END; "
         "CREATE TRIGGER chat_text_on_reply AFTER INSERT ON events WHEN " +
         turn_end_condition("NEW.body") +
         " BEGIN INSERT INTO chat_text_rows(session_id, seq, end_seq) SELECT NEW.session_id, MIN(seq), NEW.seq FROM "
         "events WHERE session_id = NEW.session_id AND seq < NEW.seq AND " +
         kind_condition("body", "assistant_text", "text") +
         " AND seq > COALESCE((SELECT MAX(seq) FROM events WHERE session_id = NEW.session_id AND seq < NEW.seq AND " +
         turn_end_condition("body") + "), 0) HAVING COUNT(*) > 0; " +
         fill("r.id = (SELECT MAX(id) FROM chat_text_rows) AND r.session_id = NEW.session_id AND r.end_seq = NEW.seq") +
         " END; "
         "CREATE TRIGGER chat_text_on_delete AFTER DELETE ON events WHEN " +
         chat_condition("OLD") + " BEGIN DELETE FROM chat_text WHERE rowid IN (" + removed +
         "); DELETE FROM chat_text_rows WHERE id IN (" + removed +
         "); END; "
         "CREATE TRIGGER chat_text_on_update AFTER UPDATE ON events WHEN " +
         chat_condition("OLD") + " OR " + chat_condition("NEW") +
         " BEGIN DELETE FROM chat_text WHERE rowid IN (SELECT id FROM chat_text_rows WHERE " + both +
         "); DELETE FROM chat_text_rows WHERE " + both + "; INSERT INTO chat_text_rows(session_id, seq, end_seq) " +
         written_rows(both) + "; " + fill("r." + both) +
         " END; "
         "INSERT INTO chat_text_rows(session_id, seq, end_seq) " +
         written_rows("1") + "; " + fill("1");
}

}  // namespace sql

namespace {

Result<bool> has_column(Connection& connection, std::string_view table, std::string_view column) {
  auto stmt = connection.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind(1, table); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind(2, column); !b) return std::unexpected(b.error());
  return stmt->step();
}

// Makes the ALTER re-runnable: it is skipped when the column already exists, since adding a
// duplicate column fails.
Result<void> add_column_when_missing(Connection& connection, std::string_view table, std::string_view column,
                                     std::string_view alter) {
  auto present = has_column(connection, table, column);
  if (!present) return std::unexpected(present.error());
  if (*present) return {};
  return connection.exec(alter);
}

}  // namespace

Result<void> step_baseline_schema(Connection& c) { return c.exec(sql::baseline_schema()); }
// Compaction sits between the baseline and the projections, so later backfills read the compacted
// log.
Result<void> step_compact_event_log(Connection& c) { return compaction::compact_event_log(c); }
Result<void> step_drop_duplicate_session_index(Connection& c) { return c.exec(sql::drop_duplicate_session_index()); }
Result<void> step_sessions_projection(Connection& c) { return c.exec(sql::sessions_projection()); }
Result<void> step_scheduled_tasks(Connection& c) { return c.exec(sql::scheduled_tasks()); }
Result<void> step_chat_index(Connection& c) { return c.exec(sql::chat_index()); }

// Adds kind, defaulting to 'prompt', and a nullable dashboard. The partial unique index allows at
// most one task per project and dashboard, while tasks with a NULL dashboard are not limited.
Result<void> step_task_kinds(Connection& c) {
  if (auto r = add_column_when_missing(c, "scheduled_tasks", "kind",
                                       "ALTER TABLE scheduled_tasks ADD COLUMN kind TEXT NOT NULL DEFAULT 'prompt'");
      !r) {
    return r;
  }
  if (auto r = add_column_when_missing(c, "scheduled_tasks", "dashboard",
                                       "ALTER TABLE scheduled_tasks ADD COLUMN dashboard TEXT");
      !r) {
    return r;
  }
  return c.exec(
      "CREATE UNIQUE INDEX IF NOT EXISTS scheduled_tasks_dashboard ON scheduled_tasks(project_id, dashboard) WHERE "
      "dashboard IS NOT NULL;");
}

// Each column is added only when missing. The session index skips runs with no session.
Result<void> step_shared_tasks(Connection& c) {
  if (auto r = add_column_when_missing(c, "scheduled_tasks", "shared",
                                       "ALTER TABLE scheduled_tasks ADD COLUMN shared INTEGER NOT NULL DEFAULT 0");
      !r) {
    return r;
  }
  if (auto r = add_column_when_missing(c, "task_runs", "project_id", "ALTER TABLE task_runs ADD COLUMN project_id TEXT");
      !r) {
    return r;
  }
  return c.exec("CREATE INDEX IF NOT EXISTS task_runs_session ON task_runs(session_id) WHERE session_id IS NOT NULL;");
}

// Both index changes share one version number. A failure in the first stops before the rebuild.
Result<void> step_event_index(Connection& c) {
  if (auto r = c.exec(sql::event_index()); !r) return r;
  return c.exec(sql::chat_index_rebuild());
}

// Position sets the version: entry k-1 moves a database from version k-1 to k, so these nine steps
// make version 9 the latest. New steps can only be appended. Reordering or removing entries would
// make existing databases skip or repeat work.
const std::vector<MigrationStep>& migration_steps() {
  static const std::vector<MigrationStep> steps = {
      {"baseline_schema", step_baseline_schema},
      {"compact_event_log", step_compact_event_log},
      {"drop_duplicate_session_index", step_drop_duplicate_session_index},
      {"sessions_projection", step_sessions_projection},
      {"scheduled_tasks", step_scheduled_tasks},
      {"chat_index", step_chat_index},
      {"task_kinds", step_task_kinds},
      {"shared_tasks", step_shared_tasks},
      {"event_index", step_event_index},
  };
  return steps;
}

// Returns an empty optional when no copy is needed: the version already meets the target, or the
// database has no tables yet. Otherwise it returns the held migration lock, even when the recheck
// finds another process already migrated. Example: stored version 6 and target 9 give a snapshot
// tagged 6. Targets above the 32-bit range are refused so they fit the versions `migrate` works
// with.
Result<std::optional<FileLock>> snapshot_before_migrating(Connection& connection, const std::filesystem::path& path,
                                                          std::uint64_t target) {
  if (target > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(StoreError::context("the schema version " + std::to_string(target) + " is too large"));
  }
  auto version = user_version(connection);
  if (!version) return std::unexpected(version.error());
  if (*version >= target) return std::optional<FileLock>();
  auto has_tables = connection.query_integer("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table')");
  if (!has_tables) return std::unexpected(has_tables.error());
  if (*has_tables == 0) return std::optional<FileLock>();

  auto lock = aside::migration_lock(path);
  if (!lock) return std::unexpected(lock.error());
  // The version is read again under the lock because another process may have migrated while this
  // one waited.
  auto again = user_version(connection);
  if (!again) return std::unexpected(again.error());  // the lock is released with `lock`
  if (*again < target) {
    auto saved = aside::snapshot(connection, path, *again);
    if (!saved) {
      return std::unexpected(saved.error().wrap(
          "Tidemark didn't update its database, because it couldn't save a copy of your chats first"));
    }
  }
  return std::optional<FileLock>(std::move(*lock));
}

// Returns the version found before migrating, not the new one. Example: a database at 6 with nine
// steps runs steps 7, 8 and 9, stores 9 and returns 6. A fresh database returns 0. The first read
// is a cheap exit without a transaction. The read is repeated after BEGIN IMMEDIATE, which takes
// the write lock up front so two processes cannot both run the steps.
Result<std::uint32_t> migrate(Connection& connection, const std::vector<MigrationStep>& steps) {
  if (steps.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(StoreError::context("too many migration steps"));
  }
  const auto latest = static_cast<std::uint32_t>(steps.size());
  auto version = user_version(connection);
  if (!version) return std::unexpected(version.error());
  if (*version == latest) return *version;

  // The long timeout lets BEGIN IMMEDIATE wait for other writers. `finish` sets the timeout to 5
  // seconds on every later exit, and an error from that replaces the result.
  if (auto r = connection.set_busy_timeout(60'000); !r) return std::unexpected(r.error());
  auto rollback = [&] {
    if (connection.in_transaction()) (void)connection.exec("ROLLBACK");
  };
  auto finish = [&](Result<std::uint32_t> result) -> Result<std::uint32_t> {
    if (auto r = connection.set_busy_timeout(5'000); !r) return std::unexpected(r.error());
    return result;
  };

  if (auto r = connection.exec("BEGIN IMMEDIATE"); !r) {
    rollback();
    return finish(std::unexpected(r.error()));
  }
  auto found = user_version(connection);
  if (!found) {
    rollback();
    return finish(std::unexpected(found.error()));
  }
  const std::uint32_t current = *found;
  // For example, a stored version of 12 with 9 steps runs no steps and is set back to 9 below, and
  // 12 is returned.
  if (current > latest) {
    diagnose(DiagnosticLevel::warning, "bramble_store",
             "a newer version of Tidemark has used this database; setting its schema version back so that version "
             "applies its migrations again",
             {{"found", std::to_string(current)}, {"latest", std::to_string(latest)}});
  } else {
    // Runs steps current+1 through latest. Any failure rolls back the whole transaction and
    // reports the failing version k.
    for (std::uint32_t k = current + 1; k <= latest; ++k) {
      if (auto r = steps[k - 1].apply(connection); !r) {
        rollback();
        return finish(std::unexpected(StoreError::migration_failed(k, r.error())));
      }
    }
  }
  // Covers both the upgrade and the set-back case.
  if (current != latest) {
    if (auto r = set_user_version(connection, latest); !r) {
      rollback();
      return finish(std::unexpected(r.error()));
    }
  }
  if (auto r = connection.exec("COMMIT"); !r) {
    rollback();
    return finish(std::unexpected(r.error()));
  }
  return finish(current);
}

}  // namespace bramble::store
