#pragma once
// The store slot: the one managed value through which the program reaches the encrypted event
// database. Set-up creates it without touching the disk or the keychain; the first caller that
// needs the store opens it, and every later caller shares that store. When the database can't
// be opened the slot says why (locked, or failed with a stable code) and carries out the
// recoveries the unlock screen offers: restore from a recovery key, start fresh, and dismiss the
// note about an old unencrypted database moved aside.
#include <bramble/keys/install_key.hpp>
#include <bramble/store/error.hpp>
#include <bramble/store/store.hpp>
#include <bramble/turn/store_access.hpp>

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "bramble/desktop/services.hpp"

namespace bramble::desktop {

// The reply of store_status: {"state":"ready"[,"moved_aside"]}, {"state":"locked","reason",
// "path"} or {"state":"failed","kind","message","path","start_fresh"}, keys in that order.
struct StoreStatus {
  std::string state;
  std::optional<std::string> moved_aside;
  std::string reason;
  std::string kind;
  std::string message;
  std::optional<std::string> path;
  bool start_fresh = false;
  std::string to_json() const;
};

class StoreSlot final : public Store, public turn::StoreAccess {
 public:
  // The application's slot: the database path of this user and the platform keychain.
  static std::shared_ptr<StoreSlot> app();
  // A slot over a given path (none: no app data folder) and keychain, for tests. `count_failure`
  // is told once per run about the first failed open ("store_open_failed").
  StoreSlot(std::optional<std::filesystem::path> path, std::shared_ptr<keys::Keychain> keychain,
            std::function<void()> count_failure = {});
  ~StoreSlot() override = default;

  std::expected<std::shared_ptr<store::SqliteStore>, std::string> get() override;
  std::expected<keys::MemoryKey, std::string> memory_key() override;
  StoreStatus status();
  std::expected<void, std::string> restore(std::string_view recovery_text);
  // The moved-aside folder, or none when the store was ready.
  std::expected<std::optional<std::string>, std::string> start_fresh();
  std::expected<std::string, std::string> recovery_key();
  std::expected<void, std::string> dismiss_moved_aside();

 private:
  using Opened = std::pair<std::shared_ptr<store::SqliteStore>, keys::InstallKey>;
  store::Result<Opened> opened();
  void note_split(const store::StoreError& error);

  std::optional<std::filesystem::path> path_;
  std::shared_ptr<keys::Keychain> keychain_;
  std::function<void()> count_failure_;
  std::atomic<bool> failure_counted_{false};
  std::mutex current_mutex_;
  std::optional<Opened> current_;
  std::mutex split_mutex_;
  std::optional<store::SplitAside> split_;
};

// Paths as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace bramble::desktop
