// The connected-accounts operations of the store. Every change runs in one immediate
// transaction, so that a second copy of the program cannot change the list between the read and
// the write.
#include <algorithm>

#include "bramble/store/connections.hpp"
#include "bramble/store/store.hpp"

namespace bramble::store {

namespace {

// Returns the first entry for which ConnectedAccount::is matches the provider and id, or
// accounts.end() when none does; every caller tests against end() before using the result.
auto find_account(std::vector<ConnectedAccount>& accounts, std::string_view provider, std::string_view account_id) {
  return std::find_if(accounts.begin(), accounts.end(),
                      [&](const ConnectedAccount& a) { return a.is(provider, account_id); });
}

}  // namespace

// Most reads need no transaction. A readable stored list returns at once, and so does the case
// with no list and no legacy entry, which gives an empty list. Only an unreadable list, or a
// legacy entry with no list, goes on into an immediate transaction.
Result<std::vector<ConnectedAccount>> SqliteStore::connected_accounts() {
  {
    std::lock_guard lock(mutex_);
    auto stored = connections::kv_read(connection_, connections::kKey);
    if (!stored) return std::unexpected(stored.error());
    if (*stored) {
      if (auto accounts = connections::read_list(**stored)) return std::move(*accounts);
      // Unreadable: the notice is recorded inside a transaction of its own.
      return connection_.immediate([](Connection& c) -> Result<std::vector<ConnectedAccount>> {
        // Read again inside the transaction, since the first read ran outside it and another copy
        // of the program may have rewritten or removed the list meanwhile; a list that is now gone
        // gives an empty result.
        auto again = connections::kv_read(c, connections::kKey);
        if (!again) return std::unexpected(again.error());
        if (!*again) return std::vector<ConnectedAccount>();
        return connections::parse_list(c, **again);
      });
    }
    auto legacy = connections::kv_read(connection_, connections::kLegacyGoogleKey);
    if (!legacy) return std::unexpected(legacy.error());
    if (!*legacy) return std::vector<ConnectedAccount>();
  }
  // The first lock ended at the closing brace above. The mutex is taken again here for the legacy
  // case, which loads through connections::load inside its own transaction.
  std::lock_guard lock(mutex_);
  return connection_.immediate([](Connection& c) { return connections::load(c); });
}

// Load, change and save share one transaction, so the list saved is the one just read. An entry
// matching the provider and id is replaced whole; otherwise the account is appended, so this call
// never adds the same pair twice.
Result<void> SqliteStore::upsert_connected_account(ConnectedAccount account) {
  std::lock_guard lock(mutex_);
  return connection_.immediate([&](Connection& c) -> Result<void> {
    auto accounts = connections::load(c);
    if (!accounts) return std::unexpected(accounts.error());
    if (auto found = find_account(*accounts, account.provider, account.account_id); found != accounts->end()) {
      *found = std::move(account);
    } else {
      accounts->push_back(std::move(account));
    }
    return connections::save(c, *accounts);
  });
}

Result<ConnectedAccount> SqliteStore::update_connected_account(std::string_view provider, std::string_view account_id,
                                                               const std::optional<std::string>& label,
                                                               std::optional<bool> enabled) {
  // An empty outer optional means the label is left alone. Otherwise it holds whatever clean_label
  // produced, and that is stored as is. Cleaning runs before the lock, so a rejected label fails
  // without opening a transaction.
  std::optional<std::optional<std::string>> cleaned;
  if (label) {
    auto clean = connections::clean_label(*label);
    if (!clean) return std::unexpected(clean.error());
    cleaned = std::move(*clean);
  }
  std::lock_guard lock(mutex_);
  return connection_.immediate([&](Connection& c) -> Result<ConnectedAccount> {
    auto accounts = connections::load(c);
    if (!accounts) return std::unexpected(accounts.error());
    auto found = find_account(*accounts, provider, account_id);
    if (found == accounts->end()) {
      return std::unexpected(StoreError::context(std::string(account_id) + " is not connected"));
    }
    if (cleaned) found->label = *cleaned;
    if (enabled) found->enabled = *enabled;
    // Copied before saving so the caller gets the entry as changed, while the list itself goes to
    // save.
    ConnectedAccount changed = *found;
    if (auto saved = connections::save(c, *accounts); !saved) return std::unexpected(saved.error());
    return changed;
  });
}

Result<std::optional<ConnectedAccount>> SqliteStore::remove_connected_account(std::string_view provider,
                                                                              std::string_view account_id) {
  std::lock_guard lock(mutex_);
  return connection_.immediate([&](Connection& c) -> Result<std::optional<ConnectedAccount>> {
    auto accounts = connections::load(c);
    if (!accounts) return std::unexpected(accounts.error());
    auto found = find_account(*accounts, provider, account_id);
    // An account that isn't there is not an error: the result is empty and nothing is saved.
    if (found == accounts->end()) return std::optional<ConnectedAccount>();
    // Moved out before erase destroys the element; it is returned only after save succeeds.
    ConnectedAccount removed = std::move(*found);
    accounts->erase(found);
    if (auto saved = connections::save(c, *accounts); !saved) return std::unexpected(saved.error());
    return std::optional<ConnectedAccount>(std::move(removed));
  });
}

}  // namespace bramble::store
