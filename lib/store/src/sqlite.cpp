/*
 * Wraps the SQLite C interface in two move-only owners. Connection holds the database handle and a
 * cache of prepared statements keyed by SQL text; Statement holds one statement handle, is bound
 * with 1-based parameters, stepped, and then read by 0-based column with type checks. Releasing a
 * Statement resets and unbinds a cached handle for its next use but finalizes one from prepare.
 * Failures come back as StoreError with SQLite's code and message. Connection::close finalizes
 * cached handles, so Statements from prepare_cached have to be released before their Connection
 * closes.
 */
#include "bramble/store/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

namespace bramble::store {

namespace {

// Prefers the connection's latest error text; without a connection only the code's generic text is
// available.
StoreError sqlite_failure(sqlite3* db, int rc) {
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return StoreError::sqlite(rc, std::move(message));
}

// The default covers SQLITE_NULL, the one storage class left.
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cached_(other.cached_) {}

// Releases this statement's own handle first, then takes the other's; nulling the source keeps its
// destructor from touching the handle now held here.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cached_ = other.cached_;
  }
  return *this;
}

Statement::~Statement() { release(); }

// A cached handle stays owned by the Connection, so it is only reset and unbound for reuse; one
// from prepare is finalized. The pointer is null after a move or an earlier release, so a second
// call does nothing.
void Statement::release() {
  if (stmt_ == nullptr) return;
  if (cached_) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

StoreError Statement::failure(int rc) const { return sqlite_failure(db_, rc); }

Result<void> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view need not outlive the call.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) {
    // An index the SQL does not have is reported as a usage error naming the index.
    if (rc == SQLITE_RANGE) return std::unexpected(StoreError::sqlite_api("no parameter " + std::to_string(index)));
    return std::unexpected(failure(rc));
  }
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) {
    if (rc == SQLITE_RANGE) return std::unexpected(StoreError::sqlite_api("no parameter " + std::to_string(index)));
    return std::unexpected(failure(rc));
  }
  return {};
}

Result<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(failure(rc));
  return {};
}

// True while a row is available, false once the statement is done; column reads are meaningful
// only after true.
Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(failure(rc));
}

// Steps to completion, discarding any rows, for statements run only for their effect.
Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

// For queries that must produce a row; zero rows is an error rather than an empty result.
Result<void> Statement::step_row() {
  auto row = step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StoreError::sqlite_api("the query returned no row"));
  return {};
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// No conversion is attempted: an integer or null column is an error naming its type, e.g. "column
// 0 holds null, not text".
Result<std::string> Statement::text(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_TEXT) {
    return std::unexpected(StoreError::sqlite_api("column " + std::to_string(column) + " holds " + type_name(type) +
                                                  ", not text"));
  }
  // The text is fetched before its byte count so the count describes that UTF-8 text; using the
  // length also keeps embedded zero bytes.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// NULL gives an empty optional; any other non-text type is still an error.
Result<std::optional<std::string>> Statement::optional_text(int column) const {
  if (is_null(column)) return std::optional<std::string>();
  auto value = text(column);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>(std::move(*value));
}

// A real is refused too, so 3.0 does not pass as 3.
Result<std::int64_t> Statement::integer(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type != SQLITE_INTEGER) {
    return std::unexpected(StoreError::sqlite_api("column " + std::to_string(column) + " holds " + type_name(type) +
                                                  ", not an integer"));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::optional<std::int64_t>> Statement::optional_integer(int column) const {
  if (is_null(column)) return std::optional<std::int64_t>();
  auto value = integer(column);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::int64_t>(*value);
}

// ---- Connection ----

Result<Connection> Connection::open(const std::string& name, int flags) {
  sqlite3* db = nullptr;
  // On failure SQLite may still allocate a handle, which supplies the extended code and message
  // and is then closed; sqlite3_close_v2 accepts a null handle.
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    StoreError error = db != nullptr ? StoreError::sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db))
                                     : StoreError::sqlite(rc, sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  // Extended codes make errors more specific; the busy timeout retries a locked database for up to
  // five seconds before failing.
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {
  // A moved-from map is left in an unspecified state; clearing it makes sure the source's close
  // finalizes none of the statements now owned here.
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // Cached statements are finalized before the handle is closed.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

StoreError Connection::failure(int rc) const { return sqlite_failure(db_, rc); }

Result<void> Connection::exec(std::string_view sql) {
  // Copied for the terminating zero sqlite3_exec needs; exec runs every statement in the text and
  // reads no rows.
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string why = message != nullptr ? message : sqlite3_errstr(rc);
    // SQLite allocated the message; it is copied into why before being freed.
    sqlite3_free(message);
    return std::unexpected(StoreError::sqlite(sqlite3_extended_errcode(db_), std::move(why)));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement is compiled and any text after it is ignored; empty or comment-only
  // SQL yields no handle, reported as an error.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(failure(rc));
  if (stmt == nullptr) return std::unexpected(StoreError::sqlite_api("the SQL holds no statement"));
  return Statement(db_, stmt, false);
}

// Each call with the same text hands out the same handle, so only one Statement per SQL text
// should be live at a time; the persistent flag marks the handle as long-lived.
Result<Statement> Connection::prepare_cached(const std::string& sql) {
  auto found = cache_.find(sql);
  if (found == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                nullptr);
    if (rc != SQLITE_OK) return std::unexpected(failure(rc));
    if (stmt == nullptr) return std::unexpected(StoreError::sqlite_api("the SQL holds no statement"));
    found = cache_.emplace(sql, stmt).first;
  }
  return Statement(db_, found->second, true);
}

// Both no row and a NULL value give an empty result.
Result<std::optional<std::string>> Connection::query_text(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return stmt->optional_text(0);
}

Result<std::int64_t> Connection::query_integer(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto row = stmt->step_row(); !row) return std::unexpected(row.error());
  return stmt->integer(0);
}

Result<void> Connection::set_busy_timeout(int milliseconds) {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return std::unexpected(failure(rc));
  return {};
}

// Autocommit off means a transaction is open; a closed connection reports none.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

// Rows changed by the most recent INSERT, UPDATE or DELETE on this connection.
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Result<std::uint32_t> user_version(Connection& connection) {
  auto value = connection.query_integer("PRAGMA user_version");
  if (!value) return std::unexpected(value.error());
  return static_cast<std::uint32_t>(*value);
}

Result<void> set_user_version(Connection& connection, std::uint32_t version) {
  return connection.exec("PRAGMA user_version = " + std::to_string(version));
}

}  // namespace bramble::store
