#pragma once
// The account's front-end commands as plain functions, and the application's account holder.
// Each command's result is a JSON text; its error is an AccountError, which the shell sends
// back as AccountError::to_json. The shell checks the arguments' presence and types before it
// calls a command, and implements the Emitter that carries "account-state" to the windows.
#include "bramble/account/account.hpp"
#include "bramble/account_api/records.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <iosfwd>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace bramble::account {

inline constexpr std::string_view kAccountStateEvent = "account-state";

// Sends a named event with a JSON payload to every window; a failure is the caller's to ignore.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual std::expected<void, std::string> emit(std::string_view event, std::string payload_json) = 0;
};

// The managed account holder: no account when accounts are off in this build.
class Accounts {
 public:
  explicit Accounts(std::shared_ptr<Account> account = nullptr) : account_(std::move(account)) {}

  // Reads the configuration and builds the account over the store slot and the Secret Service
  // keychain. A configuration that cannot be read writes "Tidemark accounts are off: <why>" to
  // `errors`; accounts are then off, as they are for an incomplete one. The account's state
  // events go to `emitter` as "account-state".
  static Accounts start(StoreSlot slot, std::shared_ptr<Emitter> emitter, std::ostream& errors);
  // The same over a given key-value table and keychain (tests, and programs with their own).
  static Accounts start(std::shared_ptr<Kv> kv, std::shared_ptr<Keychain> keychain, std::shared_ptr<Emitter> emitter,
                        std::ostream& errors, AccountOptions options = {});

  const std::shared_ptr<Account>& account() const { return account_; }

 private:
  std::shared_ptr<Account> account_;
};

using CommandResult = std::expected<std::string, AccountError>;

// {"email":...,"digits":...}
CommandResult account_start_sign_in(const Accounts& accounts, std::string_view email, std::stop_token stop = {});
CommandResult account_resend_code(const Accounts& accounts, std::stop_token stop = {});
// The SessionView of the new session.
CommandResult account_submit_code(const Accounts& accounts, std::string_view code, std::stop_token stop = {});
// JSON null.
CommandResult account_sign_out(const Accounts& accounts, std::stop_token stop = {});
// The SessionView; {"enabled":false,...} when accounts are off.
CommandResult account_session(const Accounts& accounts);

// The "monthlyLimitMicros" argument of the organisation commands: unchanged when the key is
// absent (or the arguments are not an object), cleared for null, set for a whole number that
// fits a signed 64-bit integer; anything else is the JSON of the bad_request error "A monthly
// limit must be a whole number of micros.".
std::expected<account_api::LimitChange, std::string> monthly_limit(const nlohmann::json& arguments);

}  // namespace bramble::account
