// Schema migrations: snapshots before migrating, all-or-nothing steps, databases of newer
// versions, re-running steps, and the full-text index triggers they install.
#include <bramble/store/aside.hpp>
#include <bramble/store/notices.hpp>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "support.hpp"

namespace bramble::store::testing {
namespace {

// Fixed chat id, used both as text for rows inserted by hand and through uuid(kChat), so hand-made
// rows and rows appended through the store belong to the same session.
const std::string kChat = "33333333-3333-4333-8333-333333333333";

std::string started_body() {
  return core::write_event(started());
}

// A database of `version` with one chat: a started event, a message and a finished turn.
fs::path old_database(const TempDir& dir, std::uint32_t version) {
  // The file name matters: snapshot names begin with "events" and the lock file is
  // events.db.migrate.lock, both taken from it.
  const fs::path path = dir.path() / "events.db";
  Connection c = keyed(path);
  // Lays down the schema of the requested version only, so the later SqliteStore::open still has
  // migration steps left to run.
  build_version(c, version);
  // The seq numbers 1 to 4 are given by hand. The migrated index reads them back: seq 3 is the
  // assistant text checked after migrating.
  insert_row(c, kChat, 1, started_body());
  insert_row(c, kChat, 2, core::write_event(user_message("hello there")));
  insert_row(c, kChat, 3, core::write_event(assistant_text("Hi")));
  insert_row(c, kChat, 4, core::write_event(turn_ended()));
  return path;
}

// Changes only user_version and leaves the tables as they are. The next open therefore takes the
// database for an old one and runs the steps again over tables that are already current.
void set_version_by_hand(const fs::path& path, std::uint32_t version) {
  Connection c = keyed(path);
  must(set_user_version(c, version));
}

std::vector<std::string> snapshot_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // directory_iterator gives entries in no set order. Sorting makes the result stable, and because
  // of the six-digit counter, snapshots sort in the order they were made.
  std::sort(names.begin(), names.end());
  return names;
}

// Every row of the derived tables, as text, to compare databases.
std::string derived_rows(Connection& c) {
  std::string out;
  // Each query flattens one derived table into one line, ordered by its key. IFNULL writes '-' in
  // place of NULL, because in SQLite concatenating NULL gives NULL, and group_concat would
  // silently drop that row.
  for (const char* sql :
       {"SELECT group_concat(session_id || '|' || project_id || '|' || started_at || '|' || last_seq || '|' || "
        "IFNULL(first_message,'-') || '|' || IFNULL(renamed,'-'), ';') FROM (SELECT * FROM sessions ORDER BY 1)",
        "SELECT group_concat(id || '|' || session_id || '|' || seq || '|' || IFNULL(end_seq,'-'), ';') FROM (SELECT * "
        "FROM chat_text_rows ORDER BY id)",
        "SELECT group_concat(rowid || '|' || text || '|' || seq, ';') FROM (SELECT rowid, * FROM chat_text ORDER BY "
        "rowid)",
        "SELECT group_concat(id || '|' || session_id || '|' || seq, ';') FROM (SELECT * FROM event_text_rows ORDER BY "
        "id)"}) {
    out += text_of(c, sql);
    // The newline keeps the output of one table from running into the next.
    out += '\n';
  }
  return out;
}

// Opening a version-5 database first copies it into Snapshots, and then migrates the original in
// place. The copy is still encrypted and still at version 5, with all four events.
TEST(Migration, OlderDatabaseIsSnapshottedEncryptedThenMigrated) {
  TempDir dir;
  const fs::path path = old_database(dir, 5);
  must(SqliteStore::open(path, database_key()));

  const fs::path snapshots = dir.path() / "Snapshots";
  // The snapshot folder is private to the owner (0700), and each copy is readable only by the
  // owner (0600).
  EXPECT_EQ(mode_of(snapshots), 0700u);
  auto names = snapshot_names(snapshots);
  ASSERT_EQ(names.size(), 1u);
  // Expected name: "events", a six-digit counter starting at 000001, a UTC time with milliseconds,
  // and the source version, v5 here.
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(events 000001 \d{4}-\d{2}-\d{2} \d{6}\.\d{3}Z v5\.db)")))
      << names[0];
  const fs::path copy = snapshots / names[0];
  EXPECT_EQ(mode_of(copy), 0600u);
  EXPECT_TRUE(must(encryption::is_encrypted(copy)));
  Connection snapshot = keyed(copy);
  EXPECT_EQ(must(user_version(snapshot)), 5u);
  EXPECT_EQ(count_of(snapshot, "SELECT count(*) FROM events"), 4);
  // The lock file is left in place after the migration ends.
  EXPECT_TRUE(fs::exists(dir.path() / "events.db.migrate.lock"));

  Connection migrated = keyed(path);
  EXPECT_EQ(must(user_version(migrated)), kSchemaVersion);
  // Migration fills chat_text from the events already stored, so the assistant text at seq 3
  // appears without any new append.
  EXPECT_EQ(text_of(migrated, "SELECT text FROM chat_text WHERE seq = 3"), "Hi");
}

// Every one of the three opens finds version 5, so three snapshots are made, numbered 000001 to
// 000003. Pruning keeps only 000002 and 000003. The planted files have a bad counter, a different
// prefix or an extra suffix, so they must be neither counted nor changed.
TEST(Migration, OnlyTheNewestTwoSnapshotsStayAndOtherFilesAreUntouched) {
  TempDir dir;
  const fs::path path = old_database(dir, 5);
  const fs::path snapshots = dir.path() / "Snapshots";
  fs::create_directories(snapshots);
  const std::vector<std::string> others = {"notes.txt", "events 00000x 2026 v1.db", "other 000009 x v1.db",
                                           "events 000007 x v1.db.keep"};
  for (const auto& name : others) write_file(snapshots / name, name);

  for (int run = 0; run < 3; ++run) {
    // The first run uses the version old_database set. Later runs set it back by hand, so each
    // open migrates and snapshots again.
    if (run > 0) set_version_by_hand(path, 5);
    must(SqliteStore::open(path, database_key()));
  }
  auto names = snapshot_names(snapshots);
  std::vector<std::string> ours;
  for (const auto& name : names) {
    if (std::find(others.begin(), others.end(), name) == others.end()) ours.push_back(name);
  }
  ASSERT_EQ(ours.size(), 2u);
  EXPECT_TRUE(ours[0].starts_with("events 000002 "));
  EXPECT_TRUE(ours[1].starts_with("events 000003 "));
  // Each planted file holds its own name, so reading it back shows it was not rewritten.
  for (const auto& name : others) EXPECT_EQ(read_file(snapshots / name), name);
}

// A database created by the store starts at kSchemaVersion. Neither the first open nor the second
// has anything to migrate.
TEST(Migration, CurrentDatabaseOpensWithoutSnapshotOrLock) {
  TempDir dir;
  const fs::path path = dir.path() / "events.db";
  must(SqliteStore::open(path, database_key()));
  must(SqliteStore::open(path, database_key()));
  EXPECT_FALSE(fs::exists(dir.path() / "Snapshots"));
  EXPECT_FALSE(fs::exists(dir.path() / "events.db.migrate.lock")) << "a new database needs no copy and no lock";
}

// A user_version above kSchemaVersion (12, set over version-9 tables) is lowered and the steps are
// run again, with no snapshot. A table the newer schema added keeps its rows.
TEST(Migration, NewerDatabaseIsSetBackWithoutSnapshot) {
  TempDir dir;
  const fs::path path = old_database(dir, 9);
  {
    Connection c = keyed(path);
    must(c.exec("CREATE TABLE from_the_future(x); INSERT INTO from_the_future VALUES (42);"));
    must(set_user_version(c, 12));
  }
  // The capture must exist before the open, so that it counts the line the open writes.
  CapturedDiagnostics diagnostics;
  auto store = must(SqliteStore::open(path, database_key()));

  EXPECT_FALSE(fs::exists(dir.path() / "Snapshots"));
  // Notices are stored as one list under notices::kKey. Exactly one entry shows that the set-back
  // is recorded once.
  auto list = notices::parse_list(*must(store->kv_get(notices::kKey)));
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ((*list)[0].kind, notices::AppNoticeKind::schema_set_back);
  EXPECT_EQ(diagnostics.count("a newer version of Tidemark has used this database; setting its schema version back "
                              "so that version applies its migrations again"),
            1u);
  store->with_connection([](Connection& c) {
    EXPECT_EQ(must(user_version(c)), kSchemaVersion);
    // count_of reads the first column as a number, so the single stored value 42 comes back as the
    // count.
    EXPECT_EQ(count_of(c, "SELECT x FROM from_the_future"), 42);
    EXPECT_EQ(count_of(c, "SELECT count(*) FROM events"), 4);
  });
}

// Runs migrate directly with a step table whose seventh entry, steps[6], runs a failing statement.
// Steps are numbered from one, so the error names migration 7. The cause is a plain SQLITE_ERROR,
// so the code is sqlite, and start_fresh_mends holds because the cause is neither full nor busy.
TEST(Migration, AFailingStepRollsBackTheWholeMigration) {
  TempDir dir;
  const fs::path path = old_database(dir, 5);
  Connection c = keyed(path);
  auto steps = migration_steps();
  steps[6].apply = [](Connection& connection) -> Result<void> {
    return connection.exec("SELECT * FROM no_such_table");
  };
  auto migrated = migrate(c, steps);
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().message(), "database migration 7 failed");
  ASSERT_NE(migrated.error().cause(), nullptr);
  EXPECT_EQ(migrated.error().cause()->message(), "no such table: no_such_table");
  EXPECT_EQ(migrated.error().code(), "sqlite");
  EXPECT_TRUE(start_fresh_mends(migrated.error()));
  // The steps before the failure run in the same all-or-nothing unit as the failing one, so the
  // version stays at 5.
  EXPECT_EQ(must(user_version(c)), 5u);
  EXPECT_EQ(count_of(c, "SELECT count(*) FROM sqlite_master WHERE name = 'chat_text'"), 0) << "step 6 was undone";
  // After the rollback, the connection still has its 5000 ms busy timeout and no open transaction.
  EXPECT_EQ(count_of(c, "PRAGMA busy_timeout"), 5000);
  EXPECT_FALSE(c.in_transaction());
}

// On the version-4 database, the snapshot is taken before step 5 runs. When step 5 fails, the open
// returns the migration error, the snapshot stays, and the file stays at version 4.
TEST(Migration, FailedMigrationFailsTheOpenAndKeepsItsSnapshot) {
  TempDir dir;
  const fs::path path = old_database(dir, 4);
  {
    // A view where step 5 puts its table makes that step fail.
    Connection c = keyed(path);
    must(c.exec("CREATE VIEW task_runs AS SELECT 1"));
  }
  auto opened = SqliteStore::open(path, database_key());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "database migration 5 failed");
  EXPECT_EQ(snapshot_names(dir.path() / "Snapshots").size(), 1u);
  Connection c = keyed(path);
  EXPECT_EQ(must(user_version(c)), 4u);
}

// The test holds the migration lock itself and opens from another thread. The open must still be
// waiting after 300 ms, and it must succeed once the lock is released. The sleep can only show
// that the open was blocked at that moment.
TEST(Migration, AnotherOpenerWaitsForTheMigrationLock) {
  TempDir dir;
  const fs::path path = old_database(dir, 5);
  auto held = must(aside::migration_lock(path));
  // Atomic because the opener thread writes it while the main thread reads it.
  std::atomic<bool> done = false;
  std::thread opener([&] {
    auto store = SqliteStore::open(path, database_key());
    EXPECT_TRUE(store) << store.error().full_message();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done) << "the open went on while another holder had the lock";
  // The lock is released before join. Joining first would hang, since the opener waits for this
  // very lock.
  held.release();
  opener.join();
  EXPECT_TRUE(done);
}

// The chat holds a finished turn, a rename, and a second turn with no end, all built by the
// current triggers. Setting the version to 3 then makes every later step run again over those
// rows, and the derived tables must come out byte for byte the same.
TEST(Migration, StepsRunAgainOverACurrentDatabaseChangeNothing) {
  TempDir dir;
  const fs::path path = dir.path() / "events.db";
  {
    auto store = must(SqliteStore::open(path, database_key()));
    const auto chat = uuid(kChat);
    must(store->append_record(chat, started()));
    must(store->append_record(chat, user_message("first question")));
    must(store->append_record(chat, assistant_text("Hel")));
    must(store->append_record(chat, assistant_text("lo")));
    must(store->append_record(chat, turn_ended()));
    must(store->append_record(chat, renamed("Greeting")));
    must(store->append_record(chat, user_message("second")));
    must(store->append_record(chat, assistant_text("unfinished")));
  }
  std::string before;
  {
    Connection c = keyed(path);
    before = derived_rows(c);
    must(set_user_version(c, 3));
  }
  must(SqliteStore::open(path, database_key()));
  Connection c = keyed(path);
  EXPECT_EQ(derived_rows(c), before);
  EXPECT_EQ(must(user_version(c)), kSchemaVersion);
}

// A user message gets its chat_text entry at once. A reply entry appears only when the turn ends,
// and it joins the pieces "Hel" and "lo" into "Hello". The seqs are started 1, user 2, Hel 3, lo 4
// and turn_ended 5, which gives "3:5:Hello".
TEST(Migration, ChatIndexFollowsAppendsAndDeletes) {
  TempDir dir;
  auto store = must(SqliteStore::open(dir.path() / "events.db", database_key()));
  const auto chat = uuid(kChat);
  must(store->append_record(chat, started()));
  must(store->append_record(chat, user_message("Greet me")));
  must(store->append_record(chat, assistant_text("Hel")));
  must(store->append_record(chat, assistant_text("lo")));
  auto rows = [&] {
    return store->with_connection([](Connection& c) {
      return text_of(c,
                     "SELECT group_concat(r.seq || ':' || IFNULL(r.end_seq, '-') || ':' || t.text, ';') FROM "
                     "chat_text_rows r JOIN chat_text t ON t.rowid = r.id");
    });
  };
  EXPECT_EQ(rows(), "2:-:Greet me") << "an unfinished turn has no reply entry";
  must(store->append_record(chat, turn_ended()));
  EXPECT_EQ(rows(), "2:-:Greet me;3:5:Hello");

  store->with_connection([](Connection& c) {
    // Only the three events that carry text (the user message and the two pieces) get event_text
    // rows.
    EXPECT_EQ(count_of(c, "SELECT count(*) FROM event_text_rows"), 3);
    // event_text indexes each event on its own, so "Hel" matches one row: the piece. The joined
    // reply is not in this index.
    EXPECT_EQ(count_of(c, "SELECT count(*) FROM event_text WHERE event_text MATCH '\"Hel\"'"), 1);
  });
  // Deleting the session must empty every derived table, and must also remove the deleted events
  // from the contentless full-text index.
  EXPECT_TRUE(must(store->delete_session(chat)));
  store->with_connection([](Connection& c) {
    for (const char* table : {"sessions", "chat_text", "chat_text_rows", "event_text_rows"}) {
      EXPECT_EQ(count_of(c, std::string("SELECT count(*) FROM ") + table), 0) << table;
    }
    EXPECT_EQ(count_of(c, "SELECT count(*) FROM event_text WHERE event_text MATCH '\"Hel\"'"), 0);
  });
}

TEST(Migration, BackfilledIndexEqualsTheOneTheTriggersBuild) {
  // The same chats appended through the triggers of a current database, and stored in a
  // version-5 database that then migrates: the index rows must agree.
  const auto chat = uuid(kChat);
  const auto other = uuid("44444444-4444-4444-8444-444444444444");
  // Two chats are interleaved, one in another project, and the log ends inside an open turn.
  // Backfill must therefore number each chat on its own and leave the unfinished reply out, just
  // as the triggers do.
  const std::vector<std::pair<core::Uuid, core::Event>> log = {
      {chat, started()},           {chat, user_message("one")}, {other, started(kOtherProject)},
      {chat, assistant_text("a")}, {other, user_message("x")},  {chat, assistant_text("b")},
      {chat, turn_ended()},        {other, turn_ended()},       {chat, user_message("two")},
      {chat, assistant_text("c")}, {chat, turn_ended()},        {chat, assistant_text("open turn")},
  };
  TempDir live_dir, old_dir;
  std::string live;
  {
    auto store = must(SqliteStore::open(live_dir.path() / "events.db", database_key()));
    for (const auto& [id, event] : log) must(store->append_record(id, event));
    live = store->with_connection([](Connection& c) { return derived_rows(c); });
  }
  const fs::path old_path = old_dir.path() / "events.db";
  {
    Connection c = keyed(old_path);
    build_version(c, 5);
    // Counts seq per chat, starting from 1 as append_record does. The chat gets 1 to 9 and the
    // other chat gets 1 to 3.
    std::map<std::string, std::int64_t> next;
    for (const auto& [id, event] : log) {
      const std::string id_text = id.to_string();
      insert_row(c, id_text, ++next[id_text], core::write_event(event));
    }
  }
  {
    auto store = must(SqliteStore::open(old_path, database_key()));
    // started_at differs between the two databases; compare everything else.
    auto migrated = store->with_connection([](Connection& c) { return derived_rows(c); });
    auto strip_times = [](std::string text) {
      // Replaces each UTC timestamp with "T", so started_at values taken at different moments
      // compare equal.
      return std::regex_replace(text, std::regex(R"(\d{4}-\d{2}-\d{2}T[0-9:.]+\+00:00)"), "T");
    };
    EXPECT_EQ(strip_times(migrated), strip_times(live));
  }
}

}  // namespace
}  // namespace bramble::store::testing
