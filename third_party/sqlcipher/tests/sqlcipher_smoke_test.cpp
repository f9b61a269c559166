// The SQLCipher build must offer what the store's SQL relies on: raw keys, FTS5 with the
// trigram tokenizer and secure-delete, the JSON functions, ordered group_concat and VACUUM INTO.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

const char* const kKey = "PRAGMA key = \"x'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'\"";
const char* const kOtherKey = "PRAGMA key = \"x'ff0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'\"";

// Creates a unique folder through mkdtemp, which replaces the trailing XXXXXX in the buffer, and
// removes the folder with all its content on destruction.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sqlcipher-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Opens the file and turns cipher_log off, then applies the key before any statement touches data.
// EXPECT is used because ASSERT macros need a void function.
sqlite3* open_keyed(const std::filesystem::path& file, const char* key_pragma) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA cipher_log = off", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, key_pragma, nullptr, nullptr, nullptr), SQLITE_OK);
  return db;
}

int exec(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }

// Runs one query and answers the first column of the first row as text. It answers an empty string
// when there is no row or the value is NULL.
std::string scalar(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::string out;
  if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return out;
}

// Reads the first n bytes; any bytes past the end of a shorter file stay zero.
std::string first_bytes(const std::filesystem::path& file, std::size_t n) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes(n, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(n));
  return bytes;
}

}  // namespace

TEST(SqlCipher, EncryptedDatabaseOffersTheFeaturesTheStoreUses) {
  TempDir dir;
  auto file = dir.path() / "smoke.db";
  sqlite3* db = open_keyed(file, kKey);

  ASSERT_EQ(exec(db, "CREATE TABLE events(id INTEGER PRIMARY KEY, body TEXT)"), SQLITE_OK);
  ASSERT_EQ(exec(db, "INSERT INTO events(body) VALUES ('{\"type\":\"user_message\",\"text\":\"hello world\"}'),"
                     "('{\"type\":\"assistant_text\",\"text\":\"b\"}'),('{\"type\":\"assistant_text\",\"text\":\"a\"}')"),
            SQLITE_OK);

  // FTS5 with the trigram tokenizer and the secure-delete option.
  ASSERT_EQ(exec(db, "CREATE VIRTUAL TABLE fts USING fts5(body, tokenize='trigram')"), SQLITE_OK) << sqlite3_errmsg(db);
  // Inserting into the column named after the table sets an FTS5 option, here secure-delete.
  ASSERT_EQ(exec(db, "INSERT INTO fts(fts, rank) VALUES('secure-delete', 1)"), SQLITE_OK) << sqlite3_errmsg(db);
  ASSERT_EQ(exec(db, "INSERT INTO fts(rowid, body) SELECT id, body FROM events"), SQLITE_OK);
  // The trigram tokenizer matches the substring "llo wor" inside "hello world". Only row 1 holds
  // that text, so deleting row 1 leaves no match.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM fts WHERE fts MATCH 'llo wor'"), "1");
  ASSERT_EQ(exec(db, "DELETE FROM fts WHERE rowid = 1"), SQLITE_OK);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM fts WHERE fts MATCH 'llo wor'"), "0");
  ASSERT_EQ(exec(db, "CREATE VIRTUAL TABLE words USING fts5(body, tokenize='porter unicode61')"), SQLITE_OK);

  // JSON functions and ordered group_concat.
  EXPECT_EQ(scalar(db, "SELECT json_extract(body, '$.type') FROM events WHERE id = 1"), "user_message");
  // Rows 2 and 3 hold the assistant texts "b" and "a". Ordering inside group_concat gives "a,b"
  // despite the insertion order.
  EXPECT_EQ(scalar(db, "SELECT group_concat(json_extract(body, '$.text'), ',' ORDER BY json_extract(body, '$.text')) "
                       "FROM events WHERE body LIKE '{\"type\":\"assistant_text\",%'"),
            "a,b");

  // VACUUM INTO keeps the encryption and the key.
  auto copy = dir.path() / "copy.db";
  ASSERT_EQ(exec(db, "VACUUM INTO '" + copy.string() + "'"), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);

  // A plain SQLite file starts with "SQLite format 3\0". Both files must differ there, which shows
  // the original and the copy are encrypted.
  EXPECT_NE(first_bytes(file, 16), std::string("SQLite format 3\0", 16));
  EXPECT_NE(first_bytes(copy, 16), std::string("SQLite format 3\0", 16));
  sqlite3* reopened = open_keyed(copy, kKey);
  EXPECT_EQ(scalar(reopened, "SELECT count(*) FROM events"), "3");
  sqlite3_close(reopened);
}

TEST(SqlCipher, WrongKeyFailsWithNotADatabase) {
  TempDir dir;
  auto file = dir.path() / "smoke.db";
  sqlite3* db = open_keyed(file, kKey);
  ASSERT_EQ(exec(db, "CREATE TABLE t(x)"), SQLITE_OK);
  sqlite3_close(db);

  sqlite3* wrong = open_keyed(file, kOtherKey);
  // With the wrong key, the open succeeds and the first read of the schema fails with
  // SQLITE_NOTADB.
  EXPECT_EQ(exec(wrong, "SELECT count(*) FROM sqlite_master"), SQLITE_NOTADB);
  sqlite3_close(wrong);
}
