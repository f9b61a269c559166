#pragma once
// The SQLite access layer: an owning connection with a cache of prepared statements, and
// statements that reset themselves when they go out of scope. Every failure comes back as a
// StoreError: SQLite's own failures with their result code, misuse of a column (wrong type, NULL
// where text was required, no row) as the "sqlite_api" kind.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bramble/store/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace bramble::store {

class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind_null(int index);

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until done, ignoring rows.
  Result<void> run();
  // Steps once and requires a row.
  Result<void> step_row();

  bool is_null(int column) const;
  Result<std::string> text(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::int64_t> integer(int column) const;
  Result<std::optional<std::int64_t>> optional_integer(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool cached) : db_(db), stmt_(stmt), cached_(cached) {}
  StoreError failure(int rc) const;
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;  // cached statements are reset, not finalized, when released
};

class Connection {
 public:
  // Opens with the given sqlite3_open_v2 flags; extended result codes on, busy timeout 5 s.
  static Result<Connection> open(const std::string& name, int flags);

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  // Runs one or more statements, ignoring their rows.
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // A statement from the connection's cache, prepared on first use.
  Result<Statement> prepare_cached(const std::string& sql);

  // The first column of the first row as text or integer.
  Result<std::optional<std::string>> query_text(std::string_view sql);
  Result<std::int64_t> query_integer(std::string_view sql);

  Result<void> set_busy_timeout(int milliseconds);
  bool in_transaction() const;
  std::int64_t changes() const;

  // Runs `work` inside one immediate transaction (the write lock taken before anything is read),
  // committing when it succeeds and rolling back when it fails. Inside a transaction already,
  // `work` simply joins it.
  template <class Work>
  auto immediate(Work&& work) -> decltype(work(*this)) {
    if (in_transaction()) return work(*this);
    if (auto begun = exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
    auto result = work(*this);
    if (result) {
      if (auto committed = exec("COMMIT"); !committed) {
        if (in_transaction()) (void)exec("ROLLBACK");
        return std::unexpected(committed.error());
      }
    } else if (in_transaction()) {
      (void)exec("ROLLBACK");
    }
    return result;
  }

  // The failure of the last call on this connection with its result code.
  StoreError failure(int rc) const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void close();

  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

// The user_version pragma.
Result<std::uint32_t> user_version(Connection& connection);
Result<void> set_user_version(Connection& connection, std::uint32_t version);

}  // namespace bramble::store
