#pragma once
// Store failures are values carrying a chain of causes: the outermost error, possibly wrapped in
// context messages, and the errors beneath it. `error_kind` turns a chain into a stable code the
// front end can rely on; `start_fresh_mends` says whether a fresh database would cure it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace bramble::store {

// Why the chats cannot be unlocked.
enum class LockedReason : std::uint8_t { key_missing, wrong_key };

// Why a recovery-key restore was refused.
enum class RestoreReason : std::uint8_t { not_a_key, wrong_key, nothing_locked };

// How a JSON reading failed.
enum class JsonCategory : std::uint8_t { data, io, eof, syntax };

// A database whose files were left in two folders by a move aside that stopped part way.
struct SplitAside {
  struct Entry {
    std::string name;              // the file's name
    std::filesystem::path folder;  // the folder it is in
  };
  std::vector<Entry> files;
  std::filesystem::path home;   // the database's own folder
  std::filesystem::path aside;  // the moved-aside folder
  std::vector<std::string> stuck;

  // Builds the entries from (file at home, file of the same name in the aside folder) pairs:
  // the aside copy when it exists, else the home file when it exists.
  static SplitAside of(const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& pairs,
                       std::filesystem::path home, std::filesystem::path aside, std::vector<std::string> lines);
  std::vector<std::string> names_in(const std::filesystem::path& folder) const;
  std::string message() const;
};

class StoreError {
 public:
  enum class Kind : std::uint8_t {
    context,               // a plain message, possibly over a cause
    sqlite,                // a SQLite failure with a result code
    sqlite_api,            // a misuse of the access layer: wrong column type, missing row, ...
    json,                  // a JSON reading failure
    timestamp,             // a date-time text that did not parse
    filesystem,            // a file-system failure
    keychain_unavailable,  // the keychain could not be read
    locked,                // the key is missing or does not open the database
    damaged,               // the key opens part of the database but not its first page
    split_aside,           // the database's files are in two folders
    migration_failed,      // a migration step failed
    restore,               // a recovery-key restore was refused
  };

  static StoreError context(std::string message);
  static StoreError sqlite(int result_code, std::string message);
  static StoreError sqlite_api(std::string message);
  static StoreError json(JsonCategory category, std::string message);
  static StoreError timestamp(std::string message);
  static StoreError filesystem(std::error_code error, std::string message);
  static StoreError keychain_unavailable(StoreError cause);
  static StoreError locked(LockedReason reason);
  static StoreError damaged();
  static StoreError split_aside(SplitAside split, StoreError cause);
  static StoreError split_aside(SplitAside split);
  static StoreError migration_failed(std::uint32_t step, StoreError cause);
  static StoreError restore(RestoreReason reason, std::string message);

  // A context message around this error; the error stays beneath it as its cause.
  [[nodiscard]] StoreError wrap(std::string message) const&;
  [[nodiscard]] StoreError wrap(std::string message) &&;

  Kind kind() const { return kind_; }
  // This layer's sentence (the user-facing one for the outermost layer).
  const std::string& message() const { return message_; }
  // Every layer's sentence, outermost first, joined with ": ".
  std::string full_message() const;
  // The stable lower-case code of the whole chain.
  std::string code() const;
  const StoreError* cause() const { return cause_.get(); }

  int sqlite_code() const { return sqlite_code_; }  // extended result code (sqlite kind)
  JsonCategory json_category() const { return json_category_; }
  std::error_code fs_error() const { return fs_error_; }
  LockedReason locked_reason() const { return locked_reason_; }
  RestoreReason restore_reason() const { return restore_reason_; }
  std::uint32_t migration_step() const { return migration_step_; }
  const SplitAside* split() const { return split_.get(); }

  // The first layer of the chain (this one included) of the given kind, or null.
  const StoreError* find(Kind kind) const;

 private:
  explicit StoreError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::shared_ptr<const StoreError> cause_;
  int sqlite_code_ = 0;
  JsonCategory json_category_ = JsonCategory::data;
  std::error_code fs_error_;
  LockedReason locked_reason_ = LockedReason::key_missing;
  RestoreReason restore_reason_ = RestoreReason::nothing_locked;
  std::uint32_t migration_step_ = 0;
  std::shared_ptr<const SplitAside> split_;
};

template <class T>
using Result = std::expected<T, StoreError>;

// The stable lower-case code of a store failure ("corrupt", "not_found", "disk_full", ...).
std::string error_kind(const StoreError& error);

// Whether starting over with a fresh database would cure the failure.
bool start_fresh_mends(const StoreError& error);

// The sentence of a locked store, and its stored text ("key_missing", "wrong_key").
std::string_view locked_message(LockedReason reason);
std::string_view locked_text(LockedReason reason);

// A file-system failure for `path`, with the operation named: "couldn't create {path}: ...".
StoreError fs_error(std::error_code error, std::string_view what, const std::filesystem::path& path);

}  // namespace bramble::store
