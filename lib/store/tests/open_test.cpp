// Opening the encrypted database: creation, moving a plain database aside, telling a missing
// key, a wrong key and a damaged file apart without touching the file, and the restore.
#include <bramble/keys/recovery_key.hpp>
#include <bramble/store/aside.hpp>
#include <bramble/store/encryption.hpp>
#include <bramble/store/files.hpp>
#include <bramble/store/notices.hpp>

#include <cstdlib>
#include <regex>
#include <set>

#include "support.hpp"

namespace bramble::store::testing {
namespace {

// Keeps the shared in-memory entries next to an OsKeychain built over them, so tests can read,
// remove or fail entries behind the keychain's back. entries is declared first, so it is built
// before the keychain that takes it.
struct Keychain {
  std::shared_ptr<keys::MemoryEntries> entries = std::make_shared<keys::MemoryEntries>();
  keys::OsKeychain keychain{entries};
  // Stores the install key made from a seed. Calling it again with another seed replaces the key
  // the database was made with, which gives the wrong-key case.
  void hold(std::uint8_t seed) { ASSERT_TRUE(keychain.set(install_key(seed))); }
};

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  // The key lock file may appear: lock files stay once made.
  for (const auto& entry : fs::directory_iterator(folder)) {
    // A std::set makes the comparison independent of directory order.
    if (entry.path().filename() != "install-key.lock") names.insert(entry.path().filename().string());
  }
  return names;
}

std::set<std::string> schema_names(Connection& connection, const std::string& type) {
  std::set<std::string> names;
  // In LIKE, '_' matches any single character, so every name of "sqlite" plus at least one more
  // character is skipped. This covers SQLite's internal objects.
  auto stmt = must(connection.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'"));
  must(stmt.bind(1, type));
  while (must(stmt.step())) names.insert(must(stmt.text(0)));
  return names;
}

TEST(Open, NewDatabaseIsEncryptedPrivateAndHoldsTheWholeSchema) {
  TempDir dir;
  const fs::path home = dir.path() / "data" / "Bramble Desk";
  const fs::path path = home / "events.db";
  Keychain keys;
  {
    auto opened = must(encryption::open_app(path, keys.keychain));
    EXPECT_EQ(must(opened.store->kv_get(notices::kKey)), std::nullopt) << "a new database records no notice";
  }
  ASSERT_TRUE(keys.entries->peek("install-key").has_value()) << "a key was made and stored";

  // Every plain SQLite file begins with the 16-byte header "SQLite format 3\0", so an encrypted
  // file must not begin with it.
  EXPECT_NE(read_file(path).substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(home), 0700u);

  auto key = must(keys.keychain.get());
  // Opening with the key read back from the keychain proves that the stored key is the one that
  // opens the file.
  Connection connection = must(encryption::connect(path, key->database_key()));
  EXPECT_EQ(must(user_version(connection)), kSchemaVersion);
  const std::set<std::string> tables = {"events",       "kv",          "sessions",   "scheduled_tasks",
                                        "task_runs",    "chat_text",   "chat_text_rows", "event_text",
                                        "event_text_rows"};
  auto found_tables = schema_names(connection, "table");
  // Tables are only checked for presence, because the fts5 table adds shadow tables of its own.
  // Indexes and triggers are compared as exact sets.
  for (const auto& table : tables) EXPECT_TRUE(found_tables.contains(table)) << table;
  EXPECT_EQ(schema_names(connection, "index"),
            (std::set<std::string>{"sessions_project", "task_runs_task", "task_runs_slot", "task_runs_session",
                                   "scheduled_tasks_dashboard"}));
  EXPECT_EQ(schema_names(connection, "trigger"),
            (std::set<std::string>{"sessions_on_append", "sessions_on_delete", "chat_text_on_message",
                                   "chat_text_on_reply", "chat_text_on_delete", "chat_text_on_update",
                                   "event_text_on_append", "event_text_on_delete", "event_text_on_update"}));
  // SQLite keeps the CREATE text as written, so this pins a contentless table with detail=none and
  // the trigram tokenizer.
  EXPECT_EQ(text_of(connection, "SELECT sql FROM sqlite_master WHERE name = 'event_text'"),
            "CREATE VIRTUAL TABLE event_text USING fts5( body, content = '', detail = none, tokenize = 'trigram' )");
  EXPECT_EQ(count_of(connection,
                     "SELECT count(*) FROM pragma_table_info('scheduled_tasks') WHERE name IN "
                     "('kind','dashboard','shared')"),
            3);
  EXPECT_EQ(count_of(connection, "SELECT count(*) FROM pragma_table_info('task_runs') WHERE name = 'project_id'"), 1);
}

// Each connection must come up with WAL, synchronous NORMAL, foreign keys, secure_delete and a
// 5000 ms busy timeout.
TEST(Open, ConnectionSettingsAfterOpen) {
  TempDir dir;
  auto store = must(SqliteStore::open(dir.path() / "events.db", database_key()));
  store->with_connection([](Connection& c) {
    EXPECT_EQ(text_of(c, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(count_of(c, "PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(count_of(c, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(count_of(c, "PRAGMA secure_delete"), 1);
    EXPECT_EQ(count_of(c, "PRAGMA busy_timeout"), 5000);
  });
}

// An absolute XDG_DATA_HOME is used as given. A relative one is ignored in favour of
// $HOME/.local/share, as the XDG base directory rules require. The variable is process-wide, so
// its old value is put back at the end.
TEST(Open, AppDataFolderFollowsXdgDataHome) {
  const char* saved = std::getenv("XDG_DATA_HOME");
  const std::string before = saved != nullptr ? saved : "";
  setenv("XDG_DATA_HOME", "/tmp/xdg-test", 1);
  EXPECT_EQ(must(encryption::app_database()), fs::path("/tmp/xdg-test/Bramble Desk/events.db"));
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(must(encryption::app_support()), fs::path(std::getenv("HOME")) / ".local/share/Bramble Desk");
  if (saved != nullptr) {
    setenv("XDG_DATA_HOME", before.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
}

// The plain database, written with sqlite3 directly, and its leftover journal are moved together
// into a dated folder under "Moved aside". The store records that folder under
// kPlainDatabaseMovedAsideKey, adds one unseen notice, and puts an encrypted database at the old
// path.
TEST(Open, PlainDatabaseIsMovedAsideWholeAndReplaced) {
  TempDir dir;
  const fs::path path = dir.path() / "events.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE old(x); INSERT INTO old VALUES ('chat');", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  const std::string plain = read_file(path);
  write_file(dir.path() / "events.db-journal", "journal");
  Keychain keys;

  auto opened = must(encryption::open_app(path, keys.keychain));

  const auto moved = must(opened.store->kv_get(kPlainDatabaseMovedAsideKey));
  ASSERT_TRUE(moved.has_value());
  const fs::path folder(*moved);
  EXPECT_EQ(folder.parent_path(), dir.path() / "Moved aside");
  EXPECT_TRUE(std::regex_match(folder.filename().string(),
                               std::regex(R"(\d{4}-\d{2}-\d{2} \d{6} unencrypted, before 0\.8\.0)")))
      << folder;
  EXPECT_EQ(read_file(folder / "events.db"), plain);
  EXPECT_EQ(read_file(folder / "events.db-journal"), "journal");
  // No .moving entry may be left in the finished folder.
  EXPECT_FALSE(fs::exists(folder / ".moving"));
  EXPECT_EQ(mode_of(folder), 0700u);
  // The journal was moved, not copied.
  EXPECT_FALSE(fs::exists(dir.path() / "events.db-journal"));

  auto notices_text = must(opened.store->kv_get(notices::kKey));
  ASSERT_TRUE(notices_text.has_value());
  auto list = notices::parse_list(*notices_text);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].kind, notices::AppNoticeKind::database_moved_aside);
  EXPECT_FALSE((*list)[0].seen);
  EXPECT_TRUE(must(encryption::is_encrypted(path)));
}

// A store that the tests lock in various ways: made with key 1, enough rows for several pages.
fs::path locked_database(const TempDir& dir, Keychain& keys) {
  // A folder name with a space: the key tests name the file as a URI.
  const fs::path path = dir.path() / "Bramble Desk" / "events.db";
  // The database is made with the key from seed 1. The restore tests rebuild that same key from a
  // recovery key.
  keys.hold(1);
  auto opened = must(encryption::open_app(path, keys.keychain));
  // Forty messages of 400 bytes, each a run of one letter from a to z in turn, grow the file past
  // the three 4096-byte pages that the damaged case needs. The restore test also reads all 40
  // back.
  for (int i = 0; i < 40; ++i) {
    must(opened.store->append_record(kProject, user_message(std::string(400, static_cast<char>('a' + i % 26)))));
  }
  return path;
}

// Three ways an existing database can fail to open. Each must give its own message and code, count
// as cured by starting fresh, and leave the file bytes, the folder listing and the keychain
// exactly as they were.
TEST(Open, LockedAndDamagedDatabasesAreRefusedAndLeftUntouched) {
  enum class Case { key_missing, wrong_key, damaged };
  struct Row {
    Case what;
    std::string message;
    std::string code;
  };
  const std::vector<Row> rows = {
      {Case::key_missing, "Tidemark can't unlock your chats: its key is missing from this computer's keychain",
       "other"},
      {Case::wrong_key, "Tidemark can't unlock your chats: the key in this computer's keychain doesn't open them",
       "other"},
      {Case::damaged, "Tidemark's database is damaged: this computer's key opens part of it, but not its first page",
       "corrupt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    TempDir dir;
    Keychain keys;
    const fs::path path = locked_database(dir, keys);
    if (row.what == Case::key_missing) {
      // With the key gone, open_app must see the existing encrypted file and refuse, rather than
      // make a new key.
      ASSERT_TRUE(must(keys.entries->remove("install-key")));
    }
    if (row.what == Case::wrong_key) keys.hold(2);
    if (row.what == Case::damaged) {
      std::string bytes = read_file(path);
      // At least three pages, so that pages after the first still open with the right key while
      // the first page is lost.
      ASSERT_GE(bytes.size(), 3 * 4096u);
      // The first 16 bytes are the salt the page checks are keyed with; everything after them
      // on the first page is lost.
      std::fill(bytes.begin() + 16, bytes.begin() + 4096, '\x5a');
      write_file(path, bytes);
    }
    // Captured after the setup, so only changes made by open_app would show.
    const std::string before = read_file(path);
    const auto files_before = names_in(path.parent_path());
    const auto keychain_before = keys.entries->contents();

    auto opened = encryption::open_app(path, keys.keychain);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), row.message);
    EXPECT_EQ(opened.error().code(), row.code);
    // Only the damaged case has the code corrupt, yet all three count as cured by starting fresh.
    EXPECT_TRUE(start_fresh_mends(opened.error()));
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(names_in(path.parent_path()), files_before);
    EXPECT_EQ(keys.entries->contents(), keychain_before) << "no key is made over encrypted chats";
  }
}

// The file is under 8192 bytes, so it has no page after the first for the key to open. damaged()
// returns false, and the failure is classed as locked with wrong_key.
TEST(Open, OnePageDatabaseWithTheWrongKeyIsLockedNotDamaged) {
  TempDir dir;
  const fs::path path = dir.path() / "events.db";
  {
    Connection c = keyed(path, 1);
    must(set_user_version(c, 1));
  }
  ASSERT_LT(fs::file_size(path), 8192u);
  EXPECT_FALSE(must(encryption::damaged(path, database_key(2))));
  auto opened = SqliteStore::open(path, database_key(2));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), StoreError::Kind::locked);
  EXPECT_EQ(opened.error().locked_reason(), LockedReason::wrong_key);
}

TEST(Open, KeychainFailureIsNeverTakenForAMissingKey) {
  TempDir dir;
  Keychain keys;
  const fs::path path = locked_database(dir, keys);
  // Makes reading install-key fail, so the keychain returns an error rather than "no key".
  keys.entries->fail(keys::MemoryEntries::Op::get, "install-key");
  const auto files_before = names_in(path.parent_path());

  auto opened = encryption::open_app(path, keys.keychain);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code(), "keychain");
  EXPECT_EQ(opened.error().message(), "Tidemark couldn't read its key from the keychain");

  // start_fresh must refuse on the same keychain error, before it moves anything.
  auto fresh = encryption::start_fresh(path, keys.keychain, aside::AsideReason::Locked);
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().code(), "keychain");
  EXPECT_EQ(names_in(path.parent_path()), files_before) << "nothing was moved";
}

// After a wrong key, start_fresh moves the old file into a folder ending in " locked". It then
// opens a new, empty database with the key already in the keychain, seed 2, and adds no key of its
// own.
TEST(Open, StartFreshAfterAWrongKeyKeepsTheKeychainKey) {
  TempDir dir;
  Keychain keys;
  const fs::path path = locked_database(dir, keys);
  keys.hold(2);
  auto fresh = must(encryption::start_fresh(path, keys.keychain, aside::AsideReason::Locked));
  EXPECT_TRUE(fresh.moved_to.filename().string().ends_with(" locked"));
  EXPECT_TRUE(fs::exists(fresh.moved_to / "events.db"));
  EXPECT_EQ(fresh.key, install_key(2));
  EXPECT_TRUE(must(fresh.store->read_chat(kProject, 0)).empty());
}

// Three refusals: a recovery key from seed 9, text that is not a recovery key at all, and a folder
// with no database. None of them may write a key.
TEST(Restore, RefusalsLeaveTheKeychainAlone) {
  TempDir dir;
  Keychain keys;
  const fs::path path = locked_database(dir, keys);
  ASSERT_TRUE(must(keys.entries->remove("install-key")));

  auto other = keys::recovery::encode(install_key(9));
  auto wrong = encryption::restore(path, keys.keychain, other.view());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "That recovery key doesn't unlock the chats on this computer. Check that it is the key you saved from "
            "this Tidemark, not another computer's.");
  EXPECT_TRUE(keys.entries->contents().empty());

  auto garbage = encryption::restore(path, keys.keychain, "not a recovery key");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().restore_reason(), RestoreReason::not_a_key);

  TempDir empty;
  auto nothing = encryption::restore(empty.path() / "events.db", keys.keychain,
                                     keys::recovery::encode(install_key(1)).view());
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "There are no locked chats on this computer to restore.");
  EXPECT_TRUE(keys.entries->contents().empty());
}

// The recovery text for seed 1 opens all 40 messages, writes that key back into the keychain, and
// logs exactly one diagnostic.
TEST(Restore, TheRightRecoveryTextReopensTheChats) {
  TempDir dir;
  Keychain keys;
  const fs::path path = locked_database(dir, keys);
  ASSERT_TRUE(must(keys.entries->remove("install-key")));
  CapturedDiagnostics diagnostics;

  auto restored = must(encryption::restore(path, keys.keychain, keys::recovery::encode(install_key(1)).view()));
  EXPECT_EQ(must(restored.store->read_chat(kProject, 0)).size(), 40u);
  EXPECT_EQ(must(keys.keychain.get()), std::optional(install_key(1)));
  EXPECT_EQ(diagnostics.count("restored this computer's Tidemark key from a recovery key"), 1u);
}

// An empty file is not treated as a plain database to move aside. It becomes the new encrypted
// database in place.
TEST(Open, EmptyFileIsNotEncryptedAndBecomesTheDatabase) {
  TempDir dir;
  const fs::path path = dir.path() / "events.db";
  write_file(path, "");
  Keychain keys;
  auto opened = must(encryption::open_app(path, keys.keychain));
  EXPECT_TRUE(must(encryption::is_encrypted(path)));
  EXPECT_FALSE(fs::exists(dir.path() / "Moved aside"));
}

}  // namespace
}  // namespace bramble::store::testing
