#pragma once
// The account client: the one object through which the program reaches the user's account. It
// holds the configuration, the Cognito client, the account service's HTTP client, the keychain
// and key-value handles, the sign-in in progress, the live session and the state listener.
//
// Every operation is a blocking function; callers run them on worker threads. The live-session
// lock is held across the Cognito, keychain and store calls of a renewal, a sign-in completion
// and a sign-out, so renewal is single-flight. The pending-sign-in mutex is never held across a
// Cognito call.
//
// How the rest of the program uses it:
//   auto access = account->router_access();   // RouterAccess for RouterClient
//   auto view = account->session();           // who is signed in, without a network call
//   auto me = account->call<account_api::Me>("GET", {"v1", "me"}, Body::none());
#include "bramble/account/cognito.hpp"
#include "bramble/account/config.hpp"
#include "bramble/account/error.hpp"
#include "bramble/account/http.hpp"
#include "bramble/account/storage.hpp"
#include "bramble/account_api/records.hpp"
#include "bramble/router_client/router_client.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bramble::account {

enum class AccountState : std::uint8_t { SignedOut, Removed, Suspended, LimitReached };
std::string_view to_string(AccountState state);

// The payload of the front-end event "account-state": {"state":...,"me":...}, "me" left out
// when there is none (this client never sends one).
struct StateEvent {
  AccountState state = AccountState::SignedOut;
  std::optional<account_api::Me> me;
  std::string to_json() const;
};

// Called from any thread; it should only post the event on.
using StateListener = std::function<void(const StateEvent&)>;

// {"enabled":...,"signed_in":...,"email":...,"sub":...}
struct SessionView {
  bool enabled = true;
  bool signed_in = false;
  std::optional<std::string> email;
  std::optional<std::string> sub;
  std::string to_json() const;
  static SessionView disabled() { return {false, false, std::nullopt, std::nullopt}; }
  static SessionView signed_out() { return {true, false, std::nullopt, std::nullopt}; }
  bool operator==(const SessionView&) const = default;
};

// The claims of an id token's payload; only the payload is read (no header, no signature).
struct IdClaims {
  std::string sub;    // never empty
  std::string email;  // empty when the claim is absent
  static std::optional<IdClaims> from_id_token(std::string_view token);
};

using Instant = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<Instant()>;

struct LiveSession {
  std::string sub;
  std::string email;
  std::string access_token;
  Instant expires_at;
};

// The sign-in in progress. Confirm waits for the 6-digit sign-up code, Otp for the 8-digit
// e-mail sign-in code.
struct ConfirmMode {
  std::optional<std::string> session;
  bool operator==(const ConfirmMode&) const = default;
};
struct OtpMode {
  std::optional<std::string> session;
  bool operator==(const OtpMode&) const = default;
};
using Mode = std::variant<ConfirmMode, OtpMode>;

struct Pending {
  std::string email;
  Mode mode;
};

// {"email":...,"digits":...}
struct CodeSent {
  std::string email;
  unsigned digits = 0;
  std::string to_json() const;
};

// Trimmed, ASCII letters lower-cased, checked; "Enter a valid email address." otherwise.
std::expected<std::string, AccountError> normalise_email(std::string_view email);
// A Cognito failure as the user sees it; `submitting` is true when a code was being checked.
AccountError sign_in_error(const CallError& error, bool submitting);
// A failure to start an e-mail code sign-in.
AccountError email_otp_error(const CallError& error);
AccountError wrong_code();
// "The chats on this computer belong to <email>. Sign in as <email>; ..." ("another account"
// stands in for an empty address).
AccountError adopted_by_other(std::string_view email);

// The renewal margin: a token is handed out only while now + 300 s is before its expiry.
inline constexpr std::chrono::seconds kRenewalMargin{300};

// The optional body of an account-service request: nothing, or one compact JSON text.
class Body {
 public:
  static Body none() { return Body(); }
  static Body json(std::string text) { return Body(std::move(text)); }
  template <class Record>
  static Body of(const Record& record) {
    return json(account_api::to_json(record));
  }
  const std::optional<std::string>& bytes() const { return bytes_; }
  // Lower-case hex SHA-256 of the bytes (of empty input when there is no body).
  std::string sha256() const;

 private:
  Body() = default;
  explicit Body(std::string text) : bytes_(std::move(text)) {}
  std::optional<std::string> bytes_;
};

// The reply type of calls whose success carries nothing (an empty body or null).
struct NoReply {};

// The account error a failed account-service reply stands for.
AccountError read_error(const Response& response);

struct AccountOptions {
  MonotonicClock clock;  // the steady clock when empty
  std::chrono::milliseconds http_timeout{30'000};
};

class Account : public std::enable_shared_from_this<Account> {
 public:
  // Reads the configuration; an error, null (accounts off) or an account over the Secret
  // Service keychain and `kv`.
  static std::expected<std::shared_ptr<Account>, ConfigError> from_build(std::shared_ptr<Kv> kv);
  static std::shared_ptr<Account> create(AccountConfig config, std::shared_ptr<Keychain> keychain,
                                         std::shared_ptr<Kv> kv, AccountOptions options = {});
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // Replaces the state listener.
  void on_state(StateListener listener);

  const AccountConfig& config() const { return config_; }
  const Cognito& cognito() const { return cognito_; }
  // The configuration's api_base_url, trimmed.
  std::string base_url() const;

  // ---- e-mail code sign-in ----
  std::expected<CodeSent, AccountError> start_sign_in(std::string_view email, std::stop_token stop = {});
  std::expected<CodeSent, AccountError> resend_code(std::stop_token stop = {});
  std::expected<SessionView, AccountError> submit_code(std::string_view code, std::stop_token stop = {});

  std::expected<Pending, AccountError> pending() const;
  // Replaces the mode only while a sign-in for exactly `email` is pending.
  void set_mode(std::string_view email, Mode mode);
  AccountError confirmed_needs_code(std::string_view email);

  struct Completed {
    std::string email;
    std::string sub;
  };
  // Turns issued tokens into a signed-in account (one account per computer).
  std::expected<Completed, AccountError> complete(std::string_view pending_email, const Tokens& tokens,
                                                  std::stop_token stop = {});

  // ---- session and sign-out ----
  // Who is signed in; never calls the network.
  std::expected<SessionView, AccountError> session();
  // The user's own sign-out: revokes the refresh token (a failure is only a warning), deletes
  // the keychain item and the active pointers; no event, no notice.
  std::expected<void, AccountError> sign_out(std::stop_token stop = {});

  // ---- access tokens ----
  // A token good for at least the renewal margin, renewed single-flight when needed.
  std::expected<std::string, AccountError> access_token(std::stop_token stop = {});
  // Marks the live session expired while it still holds `token`.
  void expire(std::string_view token);
  // Signs out after a freshly renewed token was refused.
  std::expected<void, AccountError> refused_after_refresh(std::stop_token stop = {});
  // Adds a "signed_out" notice; never fails.
  void note_forced_sign_out();
  // removed, suspended and limit_reached go to the listener; other codes do nothing.
  void notify_code(ErrorCode code);
  void notify(AccountState state);
  // The account as the router client sees it.
  std::shared_ptr<router_client::RouterAccess> router_access();

  // ---- storage, each failure an internal error "The keychain failed: ..." / "The store failed: ..." ----
  std::expected<std::optional<std::string>, AccountError> keychain_get(std::string_view account);
  std::expected<void, AccountError> keychain_set(std::string_view account, std::string_view value);
  std::expected<void, AccountError> keychain_delete(std::string_view account);
  std::expected<std::optional<std::string>, AccountError> kv_get(std::string_view key);
  std::expected<void, AccountError> kv_set(std::string_view key, std::string_view value);
  std::expected<void, AccountError> kv_delete(std::string_view key);
  std::expected<void, AccountError> clear_pointers();

  // ---- account-service calls ----
  // The base URL with each segment appended as one percent-encoded path segment.
  std::expected<std::string, AccountError> url(const std::vector<std::string>& segments) const;
  // The request without its bearer header: identification, body hash, and with a body its
  // content type and bytes.
  Request request(std::string_view method, std::string url, const Body& body) const;
  // One call: at most two requests (one resend after a first 401). Reply is account_api::Me,
  // MembersView, Invite, Member, or NoReply.
  template <class Reply>
  std::expected<Reply, AccountError> call(std::string_view method, const std::vector<std::string>& segments,
                                          const Body& body, std::stop_token stop = {});

  // A copy of the live session, for tests and diagnostics; none when there is none.
  std::optional<LiveSession> live_session() const;

 private:
  Account(AccountConfig config, std::shared_ptr<Keychain> keychain, std::shared_ptr<Kv> kv, AccountOptions options);

  Instant now() const;
  void clear_pending();
  std::expected<std::string, AccountError> renew_locked(std::stop_token stop);
  std::expected<std::string, AccountError> forced_sign_out_locked(const std::string& sub, const std::string& kind);
  std::expected<void, AccountError> sign_out_locked(std::stop_token stop);
  std::expected<CodeSent, AccountError> finish_start(const std::string& email, Mode mode, unsigned digits);
  std::expected<SessionView, AccountError> finish_submit(const std::string& email, const AuthenticationResult& result,
                                                         std::stop_token stop);
  std::expected<std::string, AccountError> call_raw(std::string_view method, const std::vector<std::string>& segments,
                                                    const Body& body, std::stop_token stop);

  AccountConfig config_;
  std::shared_ptr<const Http> http_;
  Cognito cognito_;
  std::shared_ptr<Keychain> keychain_;
  std::shared_ptr<Kv> kv_;
  MonotonicClock clock_;

  mutable std::mutex pending_mutex_;
  std::optional<Pending> pending_;
  mutable std::mutex session_mutex_;  // the live-session lock
  std::optional<LiveSession> session_;
  mutable std::mutex listener_mutex_;
  StateListener listener_;
};

}  // namespace bramble::account
