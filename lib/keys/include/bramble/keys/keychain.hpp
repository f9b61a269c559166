#pragma once
// The keychain layer: the entries of one keychain service addressed by account name
// (`Entries`), the Secret Service implementation (`OsEntries`, through libsecret) and an
// in-memory one for tests (`MemoryEntries`). All operations block; run them on the blocking
// pool (bramble::core::WorkerPool::blocking()).
//
// A missing item is never an error: `get` gives std::nullopt and `remove` gives false. Every
// other failure is an `Error` with the code codes::keychain_unavailable (no Secret Service,
// keyring locked, request refused or cancelled) or codes::keychain_bad_value (an item whose
// value is not UTF-8 text). A locked keyring is a failure, never a missing item. Secrets are
// never written to a file as a fallback.
//
// The install key's own item (`Keychain`, `OsKeychain`) is in install_key.hpp; long secrets
// go through split_secret.hpp.
#include <bramble/keys/error.hpp>

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bramble::keys {

// The application's reverse-DNS identifier; keychain service names are made from it
// (identifier + ".store", ".account", ".google", ...).
#ifndef BRAMBLE_APP_IDENTIFIER
#define BRAMBLE_APP_IDENTIFIER "app.tidemark.desktop"
#endif
inline constexpr std::string_view kAppIdentifier = BRAMBLE_APP_IDENTIFIER;

// kAppIdentifier followed by `suffix` (for example ".account").
std::string service_name(std::string_view suffix);

// The entries of one keychain service, addressed by account name.
class Entries {
 public:
  virtual ~Entries() = default;
  // The entry's text, std::nullopt when there is no such entry.
  virtual std::expected<std::optional<std::string>, Error> get(std::string_view account) = 0;
  // Creates the entry or replaces its text.
  virtual std::expected<void, Error> set(std::string_view account, std::string_view text) = 0;
  // Deletes the entry: true when one was deleted, false when there was none. (The operation
  // is `delete` in the keychain's own terms; the word is reserved in C++.)
  virtual std::expected<bool, Error> remove(std::string_view account) = 0;
};

// `Entries` on the Secret Service (gnome-keyring, KWallet, ...) through libsecret: generic
// password items of the default collection whose attributes are "service" and "account".
class OsEntries final : public Entries {
 public:
  explicit OsEntries(std::string service) : service_(std::move(service)) {}
  const std::string& service() const noexcept { return service_; }

  std::expected<std::optional<std::string>, Error> get(std::string_view account) override;
  std::expected<void, Error> set(std::string_view account, std::string_view text) override;
  std::expected<bool, Error> remove(std::string_view account) override;

 private:
  std::string service_;
};

// In-memory `Entries` for tests. Thread-safe. It can be told to fail calls and to keep the old
// value on a write, and it records every call it receives.
class MemoryEntries final : public Entries {
 public:
  enum class Op { get, set, remove };
  struct Call {
    Op op;
    std::string account;
    friend bool operator==(const Call&, const Call&) = default;
  };

  std::expected<std::optional<std::string>, Error> get(std::string_view account) override;
  std::expected<void, Error> set(std::string_view account, std::string_view text) override;
  std::expected<bool, Error> remove(std::string_view account) override;

  // Every later `op` on `account` fails with `error` until heal().
  void fail(Op op, std::string account, Error error = unavailable_error());
  // The n-th call from now (1 = the next one), whatever its kind, fails with `error`.
  void fail_call(std::size_t n, Error error = unavailable_error());
  // While on, `set` reports success but leaves the stored value as it was.
  void keep_old_values(bool on);
  // Drops every pending failure and turns keep_old_values off.
  void heal();

  // Direct access that bypasses failures and the call log (fixtures and checks).
  void put(std::string account, std::string text);
  std::optional<std::string> peek(std::string_view account) const;
  std::map<std::string, std::string, std::less<>> contents() const;

  std::vector<Call> calls() const;
  void clear_calls();

  // The error failing calls give by default.
  static Error unavailable_error();

 private:
  std::optional<Error> begin_call(Op op, std::string_view account);

  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
  std::vector<Call> calls_;
  struct AccountFailure {
    Op op;
    std::string account;
    Error error;
  };
  std::vector<AccountFailure> account_failures_;
  std::size_t calls_until_failure_ = 0;  // 0: none pending
  Error call_failure_;
  bool keep_old_values_ = false;
};

}  // namespace bramble::keys
