#pragma once
// Where the account keeps state across runs: the refresh token in the keychain (split form for
// long values) and small pointers in the store's key-value table. Both are interfaces so that
// the program hands in its own and tests hand in theirs; all operations block.
#include "bramble/core/failure.hpp"
#include "bramble/keys/keychain.hpp"
#include "bramble/store/store.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bramble::account {

// Keys of the account's pointers in the key-value table.
inline constexpr std::string_view kActiveSub = "account.active_sub";
inline constexpr std::string_view kActiveEmail = "account.active_email";
inline constexpr std::string_view kAdoptedSub = "account.adopted_sub";
inline constexpr std::string_view kAdoptedEmail = "account.adopted_email";

// Errors are general error values: a message and its causes (Failure::chain_text).
class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual std::expected<std::optional<std::string>, core::Failure> get(std::string_view account) = 0;
  virtual std::expected<void, core::Failure> set(std::string_view account, std::string_view value) = 0;
  virtual std::expected<void, core::Failure> remove(std::string_view account) = 0;
};

class Kv {
 public:
  virtual ~Kv() = default;
  virtual std::expected<std::optional<std::string>, core::Failure> get(std::string_view key) = 0;
  virtual std::expected<void, core::Failure> set(std::string_view key, std::string_view value) = 0;
  virtual std::expected<void, core::Failure> remove(std::string_view key) = 0;
};

// The keychain over entries of one service, with long values split: the program's OsKeychain
// uses the Secret Service; tests hand in keys::MemoryEntries.
class EntriesKeychain final : public Keychain {
 public:
  explicit EntriesKeychain(std::shared_ptr<keys::Entries> entries) : entries_(std::move(entries)) {}
  std::expected<std::optional<std::string>, core::Failure> get(std::string_view account) override;
  std::expected<void, core::Failure> set(std::string_view account, std::string_view value) override;
  // Deletes the main entry (a missing one is no error), then every part entry from 1 upward.
  std::expected<void, core::Failure> remove(std::string_view account) override;

 private:
  std::shared_ptr<keys::Entries> entries_;
};

// The keychain service of the account: the application's identifier followed by ".account".
std::string account_service();
// The account's keychain on the Secret Service.
std::shared_ptr<Keychain> os_keychain();

// The open store of the moment, or the sentence saying why it cannot be opened.
using StoreSlot = std::function<std::expected<std::shared_ptr<store::SqliteStore>, std::string>()>;

// The key-value table of whatever store the slot holds when an operation runs, so that after
// the user starts fresh or restores, the pointers are read from the new store.
class StoreKv final : public Kv {
 public:
  explicit StoreKv(StoreSlot slot) : slot_(std::move(slot)) {}
  std::expected<std::optional<std::string>, core::Failure> get(std::string_view key) override;
  std::expected<void, core::Failure> set(std::string_view key, std::string_view value) override;
  std::expected<void, core::Failure> remove(std::string_view key) override;

 private:
  StoreSlot slot_;
};

}  // namespace bramble::account
