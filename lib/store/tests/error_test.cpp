// Classification of store failures into stable codes, and whether a fresh database cures them.
#include <bramble/store/error.hpp>

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace bramble::store {
namespace {

// Each row pairs an error with the code error_kind must give it. Wrapping a cause in context, as
// the first row does twice, must not hide the cause's code. Extended SQLite codes fall into their
// primary families: SQLITE_IOERR_FSYNC gives io and SQLITE_BUSY_SNAPSHOT gives busy. Both
// SQLITE_FULL and no_space_on_device give disk_full.
TEST(ErrorKind, ClassifiesTheChainOfCauses) {
  // Turns a std::errc into a std::error_code with the fixed text "fs", so only the errc differs
  // between rows. Three errc values get codes of their own, and is_a_directory falls through to
  // io.
  const auto fs = [](std::errc e) { return StoreError::filesystem(std::make_error_code(e), "fs"); };
  const std::vector<std::pair<StoreError, std::string>> cases = {
      {StoreError::sqlite(SQLITE_NOTADB, "file is not a database").wrap("opening").wrap("starting"), "not_a_database"},
      {StoreError::sqlite(SQLITE_IOERR_FSYNC, "disk I/O error"), "io"},
      {StoreError::sqlite(SQLITE_BUSY_SNAPSHOT, "busy"), "busy"},
      {StoreError::sqlite(SQLITE_CONSTRAINT_PRIMARYKEY, "unique"), "constraint"},
      {StoreError::sqlite(SQLITE_FULL, "full"), "disk_full"},
      {StoreError::sqlite(SQLITE_ERROR, "syntax"), "sqlite"},
      {StoreError::sqlite_api("column 0 holds null, not text"), "sqlite_api"},
      {StoreError::json(JsonCategory::eof, "ended"), "decode_eof"},
      {StoreError::timestamp("bad"), "timestamp"},
      {fs(std::errc::no_such_file_or_directory), "not_found"},
      {fs(std::errc::permission_denied), "permission_denied"},
      {fs(std::errc::no_space_on_device), "disk_full"},
      {fs(std::errc::is_a_directory), "io"},
      {StoreError::context("plain"), "other"},
      {StoreError::locked(LockedReason::wrong_key), "other"},
      // The outermost classified cause decides; the named kinds anywhere in the chain win.
      {StoreError::timestamp("t").wrap("ctx"), "timestamp"},
      {StoreError::keychain_unavailable(StoreError::sqlite(SQLITE_FULL, "x")), "keychain"},
      {StoreError::damaged().wrap("outer"), "corrupt"},
      {StoreError::migration_failed(3, StoreError::sqlite(SQLITE_CORRUPT, "malformed")), "corrupt"},
  };
  // Streaming full_message into the assertion prints the whole cause chain, so a failing row can
  // be told apart from the others.
  for (const auto& [error, code] : cases) EXPECT_EQ(error_kind(error), code) << error.full_message();
}

// A fresh database cures only errors that come from the stored data itself: a missing key,
// SQLITE_CORRUPT, SQLITE_NOTADB and bad JSON data. A migration failure counts as cured unless its
// cause is full disk or busy, which is why a JSON syntax cause and a plain context cause both give
// true. Busy, permission, JSON io and keychain failures give false.
TEST(StartFreshMends, OnlyWhenTheStoredDataIsUnusable) {
  const std::vector<std::pair<StoreError, bool>> cases = {
      {StoreError::locked(LockedReason::key_missing), true},
      {StoreError::migration_failed(4, StoreError::sqlite(SQLITE_FULL, "full")), false},
      {StoreError::migration_failed(4, StoreError::sqlite(SQLITE_BUSY, "busy")), false},
      {StoreError::migration_failed(4, StoreError::json(JsonCategory::syntax, "x")), true},
      {StoreError::migration_failed(4, StoreError::context("anything")), true},
      {StoreError::sqlite(SQLITE_CORRUPT, "malformed"), true},
      {StoreError::sqlite(SQLITE_NOTADB, "not"), true},
      {StoreError::json(JsonCategory::data, "x"), true},
      {StoreError::json(JsonCategory::io, "x"), false},
      {StoreError::sqlite(SQLITE_BUSY, "busy"), false},
      {StoreError::filesystem(std::make_error_code(std::errc::permission_denied), "x"), false},
      {StoreError::keychain_unavailable(StoreError::context("x")), false},
      {StoreError::context("plain"), false},
  };
  for (const auto& [error, mends] : cases) EXPECT_EQ(start_fresh_mends(error), mends) << error.full_message();
}

// message returns only the outermost sentence, while full_message joins the chain with ": ". code
// still reads through the wrap down to SQLITE_FULL. migration_failed puts its own numbered
// sentence on top, using the step number it is given.
TEST(StoreErrorText, WrappingKeepsTheSentenceOnTop) {
  StoreError error = StoreError::sqlite(SQLITE_FULL, "database or disk is full").wrap("couldn't save");
  EXPECT_EQ(error.message(), "couldn't save");
  EXPECT_EQ(error.full_message(), "couldn't save: database or disk is full");
  EXPECT_EQ(error.code(), "disk_full");
  EXPECT_EQ(StoreError::migration_failed(7, error).message(), "database migration 7 failed");
}

}  // namespace
}  // namespace bramble::store
