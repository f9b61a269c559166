/*
 * Builds StoreError values, each holding a kind, a message and an optional chain of causes shared
 * through pointers to const, and reduces them to short code strings. Named constructors set the
 * field that belongs to their kind, and wrap puts an error under a new context message.
 * full_message, find and error_kind walk the chain from the outermost error inward.
 * start_fresh_mends uses those codes to decide whether moving the database aside can help, and
 * SplitAside words the message for files left in two folders when such a move stopped.
 */
#include "bramble/store/error.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>

namespace bramble::store {

namespace fs = std::filesystem;

// For each pair the aside copy wins if it exists, else the home copy. A file in neither place is
// left out, and an exists() error counts as not there. With no lines given, a single default line
// is used.
SplitAside SplitAside::of(const std::vector<std::pair<fs::path, fs::path>>& pairs, fs::path home, fs::path aside,
                          std::vector<std::string> lines) {
  SplitAside split;
  for (const auto& [at_home, in_aside] : pairs) {
    std::error_code ec;
    if (fs::exists(in_aside, ec)) {
      split.files.push_back({in_aside.filename().string(), aside});
    } else if (fs::exists(at_home, ec)) {
      split.files.push_back({at_home.filename().string(), home});
    }
  }
  split.home = std::move(home);
  split.aside = std::move(aside);
  split.stuck = lines.empty() ? std::vector<std::string>{"the move stopped part way"} : std::move(lines);
  return split;
}

// Paths are compared with ==, so folder must be spelled as it was passed to of.
std::vector<std::string> SplitAside::names_in(const fs::path& folder) const {
  std::vector<std::string> names;
  for (const auto& entry : files) {
    if (entry.folder == folder) names.push_back(entry.name);
  }
  return names;
}

namespace {
// E.g. {"a","b"} with "; " gives "a; b"; an empty vector gives "".
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}
}  // namespace

std::string SplitAside::message() const {
  std::vector<std::string> where;
  // Each file reads like "events.db is in /x"; these are joined with "; ", and the stuck lines go
  // inside the closing parentheses.
  for (const auto& entry : files) where.push_back(entry.name + " is in " + entry.folder.string());
  return "Tidemark couldn't move your chats database aside, and couldn't put every file back, so its files are "
         "now in two folders: " +
         join(where, "; ") + ". Quit Tidemark, move them all back into " + home.string() + ", then open it again. (" +
         join(stuck, "; ") + ")";
}

StoreError StoreError::context(std::string message) { return StoreError(Kind::context, std::move(message)); }

// The full result code is kept; readers mask it with 0xff when only the primary code matters.
StoreError StoreError::sqlite(int result_code, std::string message) {
  StoreError e(Kind::sqlite, std::move(message));
  e.sqlite_code_ = result_code;
  return e;
}

StoreError StoreError::sqlite_api(std::string message) { return StoreError(Kind::sqlite_api, std::move(message)); }

StoreError StoreError::json(JsonCategory category, std::string message) {
  StoreError e(Kind::json, std::move(message));
  e.json_category_ = category;
  return e;
}

StoreError StoreError::timestamp(std::string message) { return StoreError(Kind::timestamp, std::move(message)); }

StoreError StoreError::filesystem(std::error_code error, std::string message) {
  StoreError e(Kind::filesystem, std::move(message));
  e.fs_error_ = error;
  return e;
}

StoreError StoreError::keychain_unavailable(StoreError cause) {
  StoreError e(Kind::keychain_unavailable, "Tidemark couldn't read its key from the keychain");
  // Causes are held as shared pointers to const, so copies of an error share one chain that none
  // of them can change.
  e.cause_ = std::make_shared<const StoreError>(std::move(cause));
  return e;
}

StoreError StoreError::locked(LockedReason reason) {
  StoreError e(Kind::locked, std::string(locked_message(reason)));
  e.locked_reason_ = reason;
  return e;
}

StoreError StoreError::damaged() {
  return StoreError(Kind::damaged,
                    "Tidemark's database is damaged: this computer's key opens part of it, but not its first page");
}

StoreError StoreError::split_aside(SplitAside split) {
  StoreError e(Kind::split_aside, split.message());
  e.split_ = std::make_shared<const SplitAside>(std::move(split));
  return e;
}

StoreError StoreError::split_aside(SplitAside split, StoreError cause) {
  StoreError e = split_aside(std::move(split));
  e.cause_ = std::make_shared<const StoreError>(std::move(cause));
  return e;
}

StoreError StoreError::migration_failed(std::uint32_t step, StoreError cause) {
  StoreError e(Kind::migration_failed, "database migration " + std::to_string(step) + " failed");
  e.migration_step_ = step;
  e.cause_ = std::make_shared<const StoreError>(std::move(cause));
  return e;
}

StoreError StoreError::restore(RestoreReason reason, std::string message) {
  StoreError e(Kind::restore, std::move(message));
  e.restore_reason_ = reason;
  return e;
}

StoreError StoreError::wrap(std::string message) const& { return StoreError(*this).wrap(std::move(message)); }

// E.g. a sqlite error "disk I/O error" wrapped with "couldn't save" gives the full_message
// "couldn't save: disk I/O error".
StoreError StoreError::wrap(std::string message) && {
  StoreError outer(Kind::context, std::move(message));
  outer.cause_ = std::make_shared<const StoreError>(std::move(*this));
  return outer;
}

// The outer message always comes first; causes with empty messages are skipped along with their
// separator.
std::string StoreError::full_message() const {
  std::string out = message_;
  for (const StoreError* e = cause(); e != nullptr; e = e->cause()) {
    if (e->message_.empty()) continue;
    out += ": ";
    out += e->message_;
  }
  return out;
}

std::string StoreError::code() const { return error_kind(*this); }

const StoreError* StoreError::find(Kind kind) const {
  // The search starts at this error itself, then follows each cause.
  for (const StoreError* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

namespace {

const char* sqlite_kind(int code) {
  // Masking to the low byte folds extended codes into their primary code, so every SQLITE_IOERR_*
  // variant reads "io".
  switch (code & 0xff) {
    case SQLITE_PERM: return "permission_denied";
    case SQLITE_BUSY: return "busy";
    case SQLITE_LOCKED: return "locked";
    case SQLITE_NOMEM: return "out_of_memory";
    case SQLITE_READONLY: return "read_only";
    case SQLITE_IOERR: return "io";
    case SQLITE_CORRUPT: return "corrupt";
    case SQLITE_FULL: return "disk_full";
    case SQLITE_CANTOPEN: return "cannot_open";
    case SQLITE_CONSTRAINT: return "constraint";
    case SQLITE_NOTADB: return "not_a_database";
    default: return "sqlite";
  }
}

const char* fs_kind(std::error_code error) {
  if (error == std::errc::no_such_file_or_directory) return "not_found";
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return "permission_denied";
  }
  // EDQUOT, a quota running out, is reported like a full disk.
  if (error == std::errc::no_space_on_device || error.value() == EDQUOT) return "disk_full";
  return "io";
}

const char* json_kind(JsonCategory category) {
  switch (category) {
    case JsonCategory::data: return "decode_data";
    case JsonCategory::io: return "decode_io";
    case JsonCategory::eof: return "decode_eof";
    case JsonCategory::syntax: return "decode_syntax";
  }
  return "decode_data";
}

bool one_of(const std::string& code, std::initializer_list<std::string_view> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

std::string error_kind(const StoreError& error) {
  using Kind = StoreError::Kind;
  // These three kinds win wherever they sit in the chain, over any SQLite or filesystem cause
  // inside them. After them, the first error whose kind carries a code decides, searching
  // outermost first; context, locked, restore and migration_failed are passed over. E.g.
  // migration_failed over a sqlite SQLITE_FULL gives "disk_full".
  if (error.find(Kind::keychain_unavailable) != nullptr) return "keychain";
  if (error.find(Kind::damaged) != nullptr) return "corrupt";
  if (error.find(Kind::split_aside) != nullptr) return "split_aside";
  for (const StoreError* e = &error; e != nullptr; e = e->cause()) {
    switch (e->kind()) {
      case Kind::sqlite: return sqlite_kind(e->sqlite_code());
      case Kind::sqlite_api: return "sqlite_api";
      case Kind::json: return json_kind(e->json_category());
      case Kind::timestamp: return "timestamp";
      case Kind::filesystem: return fs_kind(e->fs_error());
      default: break;
    }
  }
  return "other";
}

bool start_fresh_mends(const StoreError& error) {
  using Kind = StoreError::Kind;
  // A locked error anywhere is mended by starting fresh. A failed migration is mended unless its
  // code points at the environment: e.g. "constraint" under a migration returns true, "busy"
  // returns false. Any other error is mended only for the codes listed below. Here "locked" is
  // SQLite's code, not Kind::locked.
  if (error.find(Kind::locked) != nullptr) return true;
  const std::string code = error_kind(error);
  if (error.find(Kind::migration_failed) != nullptr) {
    return !one_of(code, {"busy", "locked", "disk_full", "read_only", "out_of_memory", "permission_denied"});
  }
  return one_of(code,
                {"sqlite", "corrupt", "timestamp", "constraint", "decode_eof", "decode_data", "decode_syntax",
                 "not_a_database"});
}

std::string_view locked_message(LockedReason reason) {
  switch (reason) {
    case LockedReason::key_missing:
      return "Tidemark can't unlock your chats: its key is missing from this computer's keychain";
    case LockedReason::wrong_key:
      return "Tidemark can't unlock your chats: the key in this computer's keychain doesn't open them";
  }
  // An out-of-range value gives an empty view.
  return {};
}

std::string_view locked_text(LockedReason reason) {
  // Any value other than key_missing reads "wrong_key".
  return reason == LockedReason::key_missing ? "key_missing" : "wrong_key";
}

StoreError fs_error(std::error_code error, std::string_view what, const fs::path& path) {
  // E.g. "couldn't create /x: " followed by the system's text for error.
  return StoreError::filesystem(error, std::string(what) + " " + path.string() + ": " + error.message());
}

}  // namespace bramble::store
