/*
 * Opens the app's encrypted SQLite database with a key kept in the keychain, and offers ways back
 * when that key is missing or wrong. open_app reads the key and, under a lock file, creates one
 * only when none exists and the database file isn't already encrypted. restore decodes a recovery
 * key, proves it opens the existing file through a read-only immutable connection, and only then
 * writes it to the keychain. start_fresh moves the old files aside and then runs open_app, while
 * connect and opens both test a key by reading the schema.
 */
#include "bramble/store/encryption.hpp"

#include <bramble/keys/recovery_key.hpp>
#include <bramble/keys/secret_key.hpp>

#include <sqlite3.h>

#include <cstdio>

#include "bramble/store/diagnostics.hpp"
#include "bramble/store/store.hpp"

namespace bramble::store::encryption {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKeychainUnreadable = "Tidemark couldn't read its key from the keychain";

// Keeps letters, digits, "-._~" and '/' and writes every other byte as '%' plus two uppercase hex
// digits. For example, "/a b?.db" becomes "/a%20b%3F.db", so no byte of the path can start the
// URI's query.
std::string percent_encode_path(const std::string& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

// Applies the raw key; the SQL text holding it is wiped right after.
Result<void> apply_key(Connection& connection, const keys::DatabaseKey& key) {
  // SQLCipher otherwise logs every failed page check of a key test to standard error.
  (void)connection.exec("PRAGMA cipher_log = off");
  keys::SecretText value = key.pragma_value();
  std::string sql = "PRAGMA key = \"";
  sql += value.view();
  sql += "\"";
  auto applied = connection.exec(sql);
  keys::wipe(sql);
  return applied;
}

bool is_not_a_database(const StoreError& error) {
  // The result code is masked to its low byte so extended codes still match SQLITE_NOTADB, which
  // is what SQLCipher reports when the key doesn't fit the file.
  return error.kind() == StoreError::Kind::sqlite && (error.sqlite_code() & 0xff) == SQLITE_NOTADB;
}

// "SELECT count(*) FROM sqlite_master" up to its first row.
Result<void> read_schema(Connection& connection) {
  auto stmt = connection.prepare("SELECT count(*) FROM sqlite_master");
  if (!stmt) return std::unexpected(stmt.error());
  // Setting a key checks nothing by itself; this read of the file is where a wrong key first
  // fails, at prepare or at step.
  return stmt->step_row();
}

StoreError keychain_error(const keys::Error& error) {
  // The keychain layer already says the sentence of an unreadable keychain; keep it once.
  std::string inner = error.message == kKeychainUnreadable ? error.cause : error.describe();
  // Example: a message equal to kKeychainUnreadable with cause "x" gives inner "x". The wrapper's
  // own message is that same sentence, so full_message says it once before ": x". An empty cause
  // falls back to describe().
  if (inner.empty()) inner = error.describe();
  return StoreError::keychain_unavailable(StoreError::context(std::move(inner)));
}

StoreError keys_error(const keys::Error& error) { return StoreError::context(error.describe()); }

Result<fs::path> folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  if (folder.empty()) return std::unexpected(StoreError::context("the database has no folder"));
  return folder;
}

}  // namespace

Result<Connection> immutable(const fs::path& path, const keys::DatabaseKey& key) {
  if (path.empty()) return std::unexpected(StoreError::context("couldn't name " + path.string() + " for SQLite"));
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return std::unexpected(StoreError::context("couldn't name " + path.string() + " for SQLite"));
  // E.g. "/home/a b/events.db" gives "file:/home/a%20b/events.db?immutable=1"; immutable=1 tells
  // SQLite the file cannot change, so it reads it without locking.
  const std::string uri = "file:" + percent_encode_path(absolute.string()) + "?immutable=1";
  auto connection = Connection::open(uri, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
  if (!connection) return std::unexpected(connection.error());
  if (auto keyed = apply_key(*connection, key); !keyed) return std::unexpected(keyed.error());
  return connection;
}

Result<bool> opens(const fs::path& path, const keys::DatabaseKey& key) {
  auto connection = immutable(path, key);
  if (!connection) return std::unexpected(connection.error());
  auto read = read_schema(*connection);
  if (read) return true;
  // SQLITE_NOTADB is the only failure turned into false, meaning the key doesn't open the file;
  // any other error is passed up.
  if (is_not_a_database(read.error())) return false;
  return std::unexpected(read.error());
}

Result<bool> damaged(const fs::path& path, const keys::DatabaseKey& key) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(fs_error(ec, "couldn't read the size of", path));
  // Files under 8192 bytes are reported as not damaged without any check.
  if (size < 8192) return false;
  auto connection = immutable(path, key);
  if (!connection) return std::unexpected(connection.error());
  auto stmt = connection->prepare("PRAGMA cipher_integrity_check");
  if (!stmt) return std::unexpected(stmt.error());
  std::uintmax_t failed_pages = 0;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ++failed_pages;
  }
  // Every row the check returns is counted, and the result is true when there are fewer rows than
  // size / 4096. E.g. a 40960-byte file gives 10, so 3 rows return true and 10 or more return
  // false.
  return failed_pages < size / 4096;
}

Result<Connection> connect(const fs::path& path, const keys::DatabaseKey& key) {
  auto connection =
      Connection::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!connection) return std::unexpected(connection.error());
  if (auto keyed = apply_key(*connection, key); !keyed) return std::unexpected(keyed.error());
  auto version = connection->query_text("PRAGMA cipher_version");
  if (!version) return std::unexpected(version.error());
  if (!version->has_value()) {
    return std::unexpected(StoreError::context("this build of Tidemark can't encrypt its database"));
  }
  if (auto read = read_schema(*connection); !read) {
    if (is_not_a_database(read.error())) return std::unexpected(StoreError::locked(LockedReason::wrong_key));
    return std::unexpected(read.error());
  }
  return connection;
}

Result<OpenedStore> open_app(const fs::path& path, keys::Keychain& keychain) {
  if (auto together = aside::check_together(path); !together) return std::unexpected(together.error());
  auto folder = folder_of(path);
  if (!folder) return std::unexpected(folder.error());
  if (auto made = create_private_folder(*folder); !made) return std::unexpected(made.error());

  // The first read takes no lock; the lock file is used only when no key was found, and the
  // keychain is read again once the lock is held.
  auto found = keychain.get();
  if (!found) return std::unexpected(keychain_error(found.error()));
  if (!found->has_value()) {
    auto lock = FileLock::acquire(*folder / "install-key.lock");
    if (!lock) return std::unexpected(lock.error());
    found = keychain.get();  // another process may have made the key meanwhile
    if (!found) return std::unexpected(keychain_error(found.error()));
    if (!found->has_value()) {
      // A missing file, or one shorter than the header, counts as not encrypted, so a new key is
      // created for it.
      auto encrypted = is_encrypted(path);
      if (!encrypted) return std::unexpected(encrypted.error());
      // Encrypted chats exist that only the lost key opens: never make a new key over them.
      if (*encrypted) return std::unexpected(StoreError::locked(LockedReason::key_missing));
      auto made = keys::create(keychain);
      if (!made) return std::unexpected(keys_error(made.error()));
      found = std::optional<keys::InstallKey>(std::move(*made));
    }
  }
  keys::InstallKey key = std::move(**found);
  // The DatabaseKey derived from the install key lives only for the open call.
  auto store = [&] {
    keys::DatabaseKey database_key = key.database_key();
    return SqliteStore::open(path, database_key);
  }();
  if (!store) return std::unexpected(store.error());
  return OpenedStore{std::move(*store), std::move(key)};
}

Result<OpenedStore> restore(const fs::path& path, keys::Keychain& keychain, std::string_view text) {
  auto decoded = keys::recovery::decode(text);
  if (!decoded) {
    return std::unexpected(StoreError::restore(RestoreReason::not_a_key, std::string(decoded.error().message())));
  }
  keys::InstallKey key = std::move(*decoded);
  if (auto together = aside::check_together(path); !together) return std::unexpected(together.error());
  auto folder = folder_of(path);
  if (!folder) return std::unexpected(folder.error());
  // No file, a file shorter than the header, or a plain SQLite header all mean there is nothing
  // encrypted for the key to unlock.
  auto bytes = header(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!bytes->has_value() || is_plain_sqlite(**bytes)) {
    return std::unexpected(
        StoreError::restore(RestoreReason::nothing_locked, "There are no locked chats on this computer to restore."));
  }
  {
    // This is the same lock file open_app takes before creating a key, so testing this key and
    // writing it to the keychain cannot interleave with another process creating one. The lock is
    // released at the block's end, before the store is opened.
    auto lock = FileLock::acquire(*folder / "install-key.lock");
    if (!lock) return std::unexpected(lock.error());
    auto fits = [&] {
      keys::DatabaseKey database_key = key.database_key();
      return opens(path, database_key);
    }();
    if (!fits) return std::unexpected(fits.error());
    if (!*fits) {
      return std::unexpected(StoreError::restore(
          RestoreReason::wrong_key,
          "That recovery key doesn't unlock the chats on this computer. Check that it is the key you saved from this "
          "Tidemark, not another computer's."));
    }
    if (auto written = keys::restore(keychain, key); !written) return std::unexpected(keys_error(written.error()));
  }
  diagnose(DiagnosticLevel::warning, "bramble_store::encryption",
           "restored this computer's Tidemark key from a recovery key");
  auto store = [&] {
    keys::DatabaseKey database_key = key.database_key();
    return SqliteStore::open(path, database_key);
  }();
  if (!store) return std::unexpected(store.error());
  return OpenedStore{std::move(*store), std::move(key)};
}

Result<FreshStore> start_fresh(const fs::path& path, keys::Keychain& keychain, aside::AsideReason reason) {
  // A keychain that cannot be read is reported before anything is moved.
  if (auto found = keychain.get(); !found) return std::unexpected(keychain_error(found.error()));
  // With the old files moved, open_app uses the keychain's key if there is one, and otherwise
  // creates one only if no encrypted file is left at path.
  auto moved = aside::move_aside(path, reason);
  if (!moved) return std::unexpected(moved.error());
  auto opened = open_app(path, keychain);
  if (!opened) return std::unexpected(opened.error());
  return FreshStore{std::move(opened->store), std::move(opened->key), std::move(*moved)};
}

}  // namespace bramble::store::encryption
