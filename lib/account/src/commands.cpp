/*
 * Exposes the account feature as command handlers that return JSON text or an AccountError.
 * Accounts::start builds the single Account from loaded configuration, or an empty Accounts when
 * configuration is absent or fails to load, and forwards state changes to the emitter. Each
 * command checks for an account first, then delegates and serialises the outcome with as_json.
 * monthly_limit reads an optional limit argument into unchanged, cleared or an amount.
 */
#include "bramble/account/commands.hpp"

#include <ostream>

namespace bramble::account {
namespace {

// Passes an error through untouched and otherwise serialises the value with its to_json.
template <class T>
CommandResult as_json(std::expected<T, AccountError> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return outcome->to_json();
}

}  // namespace

// The slot is wrapped as a key-value store and paired with the operating system keychain; no
// options are passed from here.
Accounts Accounts::start(StoreSlot slot, std::shared_ptr<Emitter> emitter, std::ostream& errors) {
  return start(std::make_shared<StoreKv>(std::move(slot)), os_keychain(), std::move(emitter), errors);
}

Accounts Accounts::start(std::shared_ptr<Kv> kv, std::shared_ptr<Keychain> keychain, std::shared_ptr<Emitter> emitter,
                         std::ostream& errors, AccountOptions options) {
  auto config = load();
  // A load failure is reported on errors and leaves accounts disabled, while a successful load
  // with no configuration disables them silently.
  if (!config) {
    errors << "Tidemark accounts are off: " << config.error().message << '\n';
    return Accounts();
  }
  if (!*config) return Accounts();
  auto account = Account::create(std::move(**config), std::move(keychain), std::move(kv), std::move(options));
  // The lambda captures its own shared copy of the emitter rather than relying on the caller's
  // pointer.
  if (emitter) {
    account->on_state([emitter](const StateEvent& event) {
      (void)emitter->emit(kAccountStateEvent, event.to_json());  // a failed emit is ignored
    });
  }
  return Accounts(std::move(account));
}

CommandResult account_start_sign_in(const Accounts& accounts, std::string_view email, std::stop_token stop) {
  // Without a configured account every command except account_session fails with not_configured.
  if (!accounts.account()) return std::unexpected(AccountError::not_configured());
  return as_json(accounts.account()->start_sign_in(email, stop));
}

CommandResult account_resend_code(const Accounts& accounts, std::stop_token stop) {
  if (!accounts.account()) return std::unexpected(AccountError::not_configured());
  return as_json(accounts.account()->resend_code(stop));
}

CommandResult account_submit_code(const Accounts& accounts, std::string_view code, std::stop_token stop) {
  if (!accounts.account()) return std::unexpected(AccountError::not_configured());
  return as_json(accounts.account()->submit_code(code, stop));
}

CommandResult account_sign_out(const Accounts& accounts, std::stop_token stop) {
  if (!accounts.account()) return std::unexpected(AccountError::not_configured());
  if (auto done = accounts.account()->sign_out(stop); !done) return std::unexpected(done.error());
  // Sign-out carries no value, so success is the JSON text null.
  return std::string("null");
}

CommandResult account_session(const Accounts& accounts) {
  // Unlike the other commands, a missing account is not an error here; the session view reports
  // disabled instead.
  if (!accounts.account()) return SessionView::disabled().to_json();
  return as_json(accounts.account()->session());
}

std::expected<account_api::LimitChange, std::string> monthly_limit(const nlohmann::json& arguments) {
  // Non-object arguments or a missing key leave the limit unchanged, and JSON null clears it. For
  // example, 5000000 gives Money 5000000.
  if (!arguments.is_object()) return account_api::LimitUnchanged{};
  auto it = arguments.find("monthlyLimitMicros");
  if (it == arguments.end()) return account_api::LimitUnchanged{};
  if (it->is_null()) return account_api::LimitCleared{};
  if (it->is_number_integer()) {
    if (it->is_number_unsigned()) {
      const auto value = it->get<std::uint64_t>();
      // Unsigned values above INT64_MAX, floats, strings and other types fall through to the
      // BadRequest error.
      if (value <= static_cast<std::uint64_t>(INT64_MAX)) {
        return account_api::Money{static_cast<std::int64_t>(value)};
      }
    } else {
      return account_api::Money{it->get<std::int64_t>()};
    }
  }
  return std::unexpected(AccountError(ErrorCode::BadRequest, "A monthly limit must be a whole number of micros.").to_json());
}

}  // namespace bramble::account
