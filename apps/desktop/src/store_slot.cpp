/*
 * Owns the app's encrypted store and its install key, opening them lazily and caching them after
 * the first success. opened is the single path that every accessor goes through. It fails fast
 * once a move aside has left files split across two folders, and it otherwise opens, or reuses,
 * the store under current_mutex_. status turns the open outcome into the ready, locked or failed
 * JSON the front end reads. start_fresh and restore replace a store that could not open. When both
 * mutexes are held, current_mutex_ is taken before split_mutex_.
 */
#include "bramble/desktop/store_slot.hpp"

#include <bramble/core/json_text.hpp>
#include <bramble/core/utf8.hpp>
#include <bramble/hooks/connector_taint.hpp>
#include <bramble/keys/recovery_key.hpp>
#include <bramble/store/encryption.hpp>
#include <bramble/store/files.hpp>

#include <iostream>

namespace bramble::desktop {
namespace {

constexpr std::string_view kNoAppData = "No app data directory";

// InstallKey is copied through its bytes, so each caller gets a key of its own, separate from the
// cached one.
keys::InstallKey copy_of(const keys::InstallKey& key) { return keys::InstallKey(key.bytes()); }

// Valid UTF-8 kept, every invalid byte replaced by U+FFFD.
std::string replace_invalid(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto scalar = core::utf8::decode(bytes, i);
    if (scalar.valid) {
      out.append(bytes.substr(i, scalar.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += scalar.length;
  }
  return out;
}

}  // namespace

// Paths are native bytes that need not be UTF-8, so they are cleaned before they go into JSON.
std::string path_text(const std::filesystem::path& path) { return replace_invalid(path.native()); }

// The fields written depend on state. ready adds moved_aside only when it is set, and locked adds
// reason and path, with an empty path written when none is set. Any other state adds kind,
// message, path (null when unset) and start_fresh. For example,
// {"state":"locked","reason":"...","path":"/d/events.db"}.
std::string StoreStatus::to_json() const {
  std::string out = "{\"state\":";
  core::append_json_string(out, state);
  if (state == "ready") {
    if (moved_aside) {
      out += ",\"moved_aside\":";
      core::append_json_string(out, *moved_aside);
    }
  } else if (state == "locked") {
    out += ",\"reason\":";
    core::append_json_string(out, reason);
    out += ",\"path\":";
    core::append_json_string(out, path.value_or(""));
  } else {
    out += ",\"kind\":";
    core::append_json_string(out, kind);
    out += ",\"message\":";
    core::append_json_string(out, message);
    out += ",\"path\":";
    if (path) {
      core::append_json_string(out, *path);
    } else {
      out += "null";
    }
    out += start_fresh ? ",\"start_fresh\":true" : ",\"start_fresh\":false";
  }
  return out + "}";
}

std::shared_ptr<StoreSlot> StoreSlot::app() {
  std::optional<std::filesystem::path> path;
  // If the database path can't be worked out, path_ stays empty and every open reports that there
  // is no app data directory.
  if (auto found = store::encryption::app_database()) path = *found;
  return std::make_shared<StoreSlot>(std::move(path), std::make_shared<keys::OsKeychain>(),
                                     [] { FailureCounters::process().count("store_open_failed"); });
}

StoreSlot::StoreSlot(std::optional<std::filesystem::path> path, std::shared_ptr<keys::Keychain> keychain,
                     std::function<void()> count_failure)
    : path_(std::move(path)), keychain_(std::move(keychain)), count_failure_(std::move(count_failure)) {}

store::Result<StoreSlot::Opened> StoreSlot::opened() {
  {
    std::lock_guard split(split_mutex_);
    // Once files are split, every open is refused until the split is dealt with, even when a store
    // is cached.
    if (split_) return std::unexpected(store::StoreError::split_aside(*split_));
  }
  std::lock_guard current(current_mutex_);
  // Each caller shares the cached store but gets its own copy of the key.
  if (current_) return Opened{current_->first, copy_of(current_->second)};
  if (!path_) return std::unexpected(store::StoreError::context(std::string(kNoAppData)));
  auto opened = store::encryption::open_app(*path_, *keychain_);
  if (!opened) {
    note_split(opened.error());
    // exchange makes sure the failure counter runs at most once over the slot's life, however many
    // opens fail.
    if (!failure_counted_.exchange(true) && count_failure_) count_failure_();
    return std::unexpected(opened.error());
  }
  current_.emplace(opened->store, std::move(opened->key));
  return Opened{current_->first, copy_of(current_->second)};
}

// Records the split details, when the error chain holds any, so later opens refuse at once. It
// also logs the stuck file names, for example ["a.db", "a.db-wal"].
void StoreSlot::note_split(const store::StoreError& error) {
  const store::StoreError* found = error.find(store::StoreError::Kind::split_aside);
  if (!found || !found->split()) return;
  std::string names = "[";
  for (std::size_t i = 0; i < found->split()->files.size(); ++i) {
    if (i) names += ", ";
    names += "\"" + found->split()->files[i].name + "\"";
  }
  names += "]";
  std::cerr << "store: a move aside couldn't put every file back; " << names << " are now in two folders\n";
  std::lock_guard split(split_mutex_);
  split_ = *found->split();
}

std::expected<std::shared_ptr<store::SqliteStore>, std::string> StoreSlot::get() {
  auto opened = this->opened();
  if (!opened) return std::unexpected(opened.error().message());
  return opened->first;
}

std::expected<keys::MemoryKey, std::string> StoreSlot::memory_key() {
  auto opened = this->opened();
  if (!opened) return std::unexpected(opened.error().message());
  return opened->second.memory_key();
}

StoreStatus StoreSlot::status() {
  auto opened = this->opened();
  StoreStatus status;
  if (opened) {
    status.state = "ready";
    // The moved-aside note is shown only when the key exists and holds a value, and a failed read
    // is ignored.
    if (auto aside = opened->first->kv_get(store::kPlainDatabaseMovedAsideKey); aside && *aside) {
      status.moved_aside = **aside;
    }
    return status;
  }
  const store::StoreError& error = opened.error();
  // Locked is reported only when the path is known; a locked error with no path falls through to
  // failed.
  if (const auto* locked = error.find(store::StoreError::Kind::locked); locked && path_) {
    status.state = "locked";
    status.reason = std::string(store::locked_text(locked->locked_reason()));
    status.path = path_text(*path_);
    return status;
  }
  status.state = "failed";
  // Without a path, kind is other and start_fresh is false, since there is nothing on disk to act
  // on.
  status.kind = path_ ? store::error_kind(error) : "other";
  status.message = error.full_message();
  if (path_) status.path = path_text(*path_);
  status.start_fresh = path_ ? store::start_fresh_mends(error) : false;
  return status;
}

// A ready store needs nothing and returns no moved-to path. A failed store whose error start_fresh
// can't mend returns its message. A locked store moves aside with the Locked reason, and any other
// failure moves aside as Damaged.
std::expected<std::optional<std::string>, std::string> StoreSlot::start_fresh() {
  StoreStatus before = status();
  if (before.state == "ready") return std::optional<std::string>();
  if (before.state == "failed" && !before.start_fresh) return std::unexpected(before.message);
  const auto reason = before.state == "locked" ? store::aside::AsideReason::Locked : store::aside::AsideReason::Damaged;
  // status ran without this lock, so the state may have changed since.
  std::lock_guard current(current_mutex_);
  // A store opened since the status was taken stays: there is nothing to start afresh.
  if (current_) return std::optional<std::string>();
  if (!path_) return std::unexpected(std::string(kNoAppData));
  auto fresh = store::encryption::start_fresh(*path_, *keychain_, reason);
  if (!fresh) {
    note_split(fresh.error());
    return std::unexpected(fresh.error().full_message());
  }
  current_.emplace(fresh->store, std::move(fresh->key));
  // Taint folded from the old database must not outlive it.
  hooks::TaintCache::shared()->reset();
  // The reply is the folder the old database was moved to.
  return std::optional<std::string>(path_text(fresh->moved_to));
}

std::expected<void, std::string> StoreSlot::restore(std::string_view recovery_text) {
  std::lock_guard current(current_mutex_);
  // A store opened already means there is nothing to restore, and the recovery text is not
  // checked.
  if (current_) return {};
  {
    std::lock_guard split(split_mutex_);
    // A split is reported before any restore is tried, and the move aside behind it is left in
    // place.
    if (split_) return std::unexpected(split_->message());
  }
  if (!path_) return std::unexpected(std::string(kNoAppData));
  auto restored = store::encryption::restore(*path_, *keychain_, recovery_text);
  if (!restored) {
    note_split(restored.error());
    return std::unexpected(restored.error().message());
  }
  current_.emplace(restored->store, std::move(restored->key));
  // As with start_fresh, taint from before the swap is cleared along with the old store.
  hooks::TaintCache::shared()->reset();
  return {};
}

std::expected<std::string, std::string> StoreSlot::recovery_key() {
  auto opened = this->opened();
  if (!opened) return std::unexpected(opened.error().message());
  // The recovery text is made from the opened install key, and the returned string is a plain copy
  // of that text.
  keys::SecretText text = keys::recovery::encode(opened->second);
  return std::string(text.view());
}

std::expected<void, std::string> StoreSlot::dismiss_moved_aside() {
  auto store = get();
  if (!store) return std::unexpected(store.error());
  // Clears the moved-aside note so that status stops reporting it.
  if (auto removed = (*store)->kv_delete(store::kPlainDatabaseMovedAsideKey); !removed) {
    return std::unexpected(removed.error().message());
  }
  return {};
}

}  // namespace bramble::desktop
