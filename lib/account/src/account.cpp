/*
 * Implements sign-in with an emailed code against Cognito, the live session and its renewal,
 * sign-out, and authenticated calls to the account service. start_sign_in and resend_code keep a
 * pending sign-in (confirm mode or e-mail code mode) under pending_mutex_, and submit_code uses
 * it; on success complete stores the refresh token in the keychain under the user's sub, writes
 * the adopted and active pointers to the key-value table and sets the live session under
 * session_mutex_. access_token returns the cached access token until it nears expiry and then
 * renews it through renew_locked. call_raw sends each account-service request with that token,
 * retries once after a 401 and signs out after a second. State changes reach the one registered
 * listener through notify.
 */
#include "bramble/account/account.hpp"

#include "bramble/account_api/strict_json.hpp"
#include "bramble/core/json_text.hpp"
#include "bramble/core/model.hpp"
#include "bramble/core/sha256.hpp"
#include "bramble/core/diagnostics.hpp"
#include "bramble/store/notices.hpp"
#include "bramble/url/url.hpp"
#include "text.hpp"
#include "bramble/core/utf8.hpp"

#include <exception>
#include <source_location>

namespace bramble::account {
namespace {

using nlohmann::json;

// Records a warning under the "account" area; the default argument captures the caller's source
// location, so the reported site is the caller, not this helper.
void warn(std::string_view message, std::vector<std::pair<std::string, std::string>> fields = {},
          std::source_location where = std::source_location::current()) {
  core::diagnose(core::DiagnosticLevel::warning, "account", message, std::move(fields), where);
}

void info(std::string_view message, std::source_location where = std::source_location::current()) {
  core::diagnose(core::DiagnosticLevel::info, "account", message, {}, where);
}

// Lowers only the bytes A to Z; every other byte, including each byte of a multi-byte UTF-8
// character, passes through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Equal ignoring ASCII letter case only; used to compare the adopted email with the typed one.
bool ascii_iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Writes the value as a JSON string, or the bare literal null when absent, as SessionView needs
// for its email and sub.
void append_optional_text(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    core::append_json_string(out, *value);
  } else {
    out += "null";
  }
}

// The Cognito error name a warning records: empty for a network failure or an unreadable reply.
std::string error_kind(const CallError& error) { return error.kind == CallError::Kind::Service ? error.name : ""; }

// One shared error, built on first use by a function-local static and returned by reference;
// callers copy it into their std::unexpected.
const AccountError& unexpected_reply() {
  static const AccountError error = AccountError::internal("Tidemark's sign-in service sent an unexpected reply.");
  return error;
}

// The Cognito error name is kept in the sentence so an unlisted service error can still be told
// apart in what the user reports.
AccountError service_failed(const std::string& name) {
  return AccountError::internal("Tidemark's sign-in service failed (" + name + ").");
}

AccountError sign_in_ended() {
  return AccountError(ErrorCode::Unauthenticated, "Your Tidemark sign-in has ended. Sign in again.");
}

// Returned when resend or submit finds no pending sign-in, as after complete or sign_out has
// cleared it.
AccountError no_pending() { return AccountError(ErrorCode::BadRequest, "Enter your email address again to get a code."); }

// Runs one storage operation, mapping its failure with the label ("keychain" or "store").
// Callers already run on worker threads, so the job runs here: queuing it on the shared pool
// and waiting could deadlock once every pool thread waits for the live-session lock.
template <class T, class Job>
std::expected<T, AccountError> storage_job(std::string_view label, Job job) {
  // Exceptions thrown by the Keychain or Kv implementation are caught here too, so a storage
  // failure leaves every Account method as an AccountError and never as an exception.
  try {
    auto outcome = job();
    if (!outcome) {
      return std::unexpected(
          AccountError::internal("The " + std::string(label) + " failed: " + outcome.error().chain_text()));
    }
    // For T = void the outcome carries no value, so success is an empty expected.
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*outcome);
    }
  } catch (const std::exception& e) {
    return std::unexpected(AccountError::internal("The " + std::string(label) + " task failed: " + e.what()));
  } catch (...) {
    return std::unexpected(AccountError::internal("The " + std::string(label) + " task failed: an unknown exception"));
  }
}

// Decodes unpadded base64url and rejects any character outside the URL-safe alphabet, so "+", "/"
// and "=" fail. Six bits are added to buffer per character and a byte is taken whenever eight or
// more are pending; only the low bits are ever read. Example: "TWE" gives 18 bits, that is two
// bytes 0x4D 0x61 and two leftover bits, which must be zero.
std::optional<std::string> base64url_decode(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A length of 1 modulo 4 leaves six bits, too few for a byte, so no encoding has it; lengths of
  // 2 and 3 modulo 4 leave four or two bits that the final check inspects.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value_of(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, as a canonical encoder writes them.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Percent-encodes one path segment so that it stays one segment: "/", "\" and "%" are encoded
// besides the path set, and the dot segments "." and ".." are encoded so they cannot climb.
std::string encode_segment(std::string_view segment) {
  // Only a whole segment made of one or two dots is rewritten; a segment such as "a..b" goes
  // through the loop like any other.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  std::string out;
  for (char c : segment) {
    if (c == '/') {
      out += "%2F";
    } else if (c == '\\') {
      out += "%5C";
    } else if (c == '%') {
      out += "%25";
    } else {
      // Each byte is handed to the library's path-set encoder on its own.
      out += url::percent_encode(std::string_view(&c, 1), url::EncodeSet::path);
    }
  }
  return out;
}

// Only declared: each reply type Account::call is instantiated for has a specialisation below, and
// using any other type fails to link.
template <class Reply>
std::optional<Reply> decode_reply(std::string_view body);

template <>
std::optional<account_api::Me> decode_reply(std::string_view body) {
  auto r = account_api::read_me(body);
  return r ? std::optional(std::move(*r)) : std::nullopt;
}
template <>
std::optional<account_api::MembersView> decode_reply(std::string_view body) {
  auto r = account_api::read_members_view(body);
  return r ? std::optional(std::move(*r)) : std::nullopt;
}
template <>
std::optional<account_api::Invite> decode_reply(std::string_view body) {
  auto r = account_api::read_invite(body);
  return r ? std::optional(std::move(*r)) : std::nullopt;
}
template <>
std::optional<account_api::Member> decode_reply(std::string_view body) {
  auto r = account_api::read_member(body);
  return r ? std::optional(std::move(*r)) : std::nullopt;
}
// Call passes "null" for an empty body, so both an empty reply and a literal JSON null decode as
// NoReply; any other JSON value counts as unreadable.
template <>
std::optional<NoReply> decode_reply(std::string_view body) {
  auto value = account_api::strict::parse(body);
  if (!value || !value->is_null()) return std::nullopt;
  return NoReply{};
}

// The account as the router client sees it.
class AccountAccess final : public router_client::RouterAccess {
 public:
  // Holds the account by shared pointer, so the account lives at least as long as the router
  // client holds this access object.
  explicit AccountAccess(std::shared_ptr<Account> account) : account_(std::move(account)) {}

  std::string base_url() const override { return account_->base_url(); }

  // An unauthenticated error is passed on as AccountBlocked with the code "unauthenticated" and
  // the account's own message; every other error travels as the AccountError's general failure
  // form.
  std::expected<std::string, core::Failure> access_token(std::stop_token stop) override {
    auto token = account_->access_token(stop);
    if (token) return std::move(*token);
    const AccountError& error = token.error();
    if (error.code == Code(ErrorCode::Unauthenticated)) {
      return std::unexpected(core::AccountBlocked{"unauthenticated", error.message, std::nullopt}.to_failure());
    }
    return std::unexpected(error.to_failure());
  }

  // A first refusal only marks the token expired, so the next access_token call renews it; a
  // refusal of a token already renewed (again true) signs the account out, and a failure of that
  // sign-out is only logged.
  void token_refused(const std::string& token, bool again, std::stop_token stop) override {
    if (!again) {
      account_->expire(token);
      return;
    }
    if (auto signed_out = account_->refused_after_refresh(stop); !signed_out) {
      warn("signing out after a refused token failed: " + signed_out.error().display());
    }
  }

  // Passes the service's error codes on so that Removed, Suspended and LimitReached reach the
  // state listener.
  void account_code(ErrorCode code) override { account_->notify_code(code); }

 private:
  std::shared_ptr<Account> account_;
};

}  // namespace

// ---- small records ----

std::string_view to_string(AccountState state) {
  switch (state) {
    case AccountState::SignedOut:
      return "signed_out";
    case AccountState::Removed:
      return "removed";
    case AccountState::Suspended:
      return "suspended";
    case AccountState::LimitReached:
      return "limit_reached";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast.
  return "signed_out";
}

// Builds the event JSON by hand; "me" is present only with a Me record, so the events notify sends
// look like {"state":"removed"}.
std::string StateEvent::to_json() const {
  std::string out = "{\"state\":";
  core::append_json_string(out, to_string(state));
  if (me) {
    out += ",\"me\":";
    out += account_api::to_json(*me);
  }
  out += '}';
  return out;
}

// Fields in the order enabled, signed_in, email, sub; an absent email or sub is written as null.
std::string SessionView::to_json() const {
  std::string out = "{\"enabled\":";
  out += enabled ? "true" : "false";
  out += ",\"signed_in\":";
  out += signed_in ? "true" : "false";
  out += ",\"email\":";
  append_optional_text(out, email);
  out += ",\"sub\":";
  append_optional_text(out, sub);
  out += '}';
  return out;
}

std::string CodeSent::to_json() const {
  std::string out = "{\"email\":";
  core::append_json_string(out, email);
  out += ",\"digits\":" + std::to_string(digits) + "}";
  return out;
}

// Hash of the body bytes, or of the empty text when there is no body; request sends it in the
// body-hash header in both cases.
std::string Body::sha256() const { return core::sha256_hex(bytes_ ? std::string_view(*bytes_) : std::string_view()); }

// ---- sign-in helpers ----

std::expected<std::string, AccountError> normalise_email(std::string_view input) {
  const AccountError invalid(ErrorCode::BadRequest, "Enter a valid email address.");
  const std::string email = ascii_lower(text::trim(input));
  // The limit applies to the trimmed text in bytes.
  if (email.size() > 254) return std::unexpected(invalid);
  // Walks the address by UTF-8 code point; white space, C0 controls, DEL and C1 controls reject
  // it, while a sequence that does not decode is stepped over by its length and not rejected here.
  for (std::size_t at = 0; at < email.size();) {
    const auto d = core::utf8::decode(email, at);
    const char32_t c = d.value;
    if (d.valid && (text::is_white_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F))) {
      return std::unexpected(invalid);
    }
    at += d.length;
  }
  const auto at_sign = email.find('@');
  if (at_sign == std::string::npos || at_sign == 0) return std::unexpected(invalid);
  const std::string_view domain = std::string_view(email).substr(at_sign + 1);
  if (domain.find('.') == std::string_view::npos || domain.find('@') != std::string_view::npos ||
      domain.starts_with('.') || email.ends_with('.')) {
    return std::unexpected(invalid);
  }
  return email;
}

AccountError wrong_code() { return {AppCode::WrongCode, "That code isn't right. Check the email and try again."}; }

// Maps a Cognito failure to the user's error. submitting is true at the code-entry step and false
// when sending a code, which changes what UserNotFound, NotAuthorized and InvalidParameter mean to
// the user.
AccountError sign_in_error(const CallError& error, bool submitting) {
  switch (error.kind) {
    case CallError::Kind::Network:
      return AccountError::network();
    case CallError::Kind::Unexpected:
      return unexpected_reply();
    case CallError::Kind::Service:
      break;
  }
  const std::string& name = error.name;
  // The signup_closed flag is checked before the name, so it decides the error whatever exception
  // name came with it.
  if (error.signup_closed) return {ErrorCode::SignupClosed, "Tidemark is invite-only for now."};
  if (name == "ExpiredCodeException") return {AppCode::CodeExpired, "That code has expired. Send a new code."};
  if (name == "CodeMismatchException") return wrong_code();
  if (name == "UserNotFoundException") {
    if (submitting) return {AppCode::NewCodeNeeded, "That sign-in can't be finished. Send a new code."};
    return {ErrorCode::Unauthenticated, "This email can't sign in to Tidemark. Contact support."};
  }
  if (name == "NotAuthorizedException") {
    if (submitting) return {AppCode::NewCodeNeeded, "That code can't be used any more. Send a new code."};
    return {ErrorCode::Unauthenticated, "This email can't sign in to Tidemark. Contact support."};
  }
  if (name == "TooManyFailedAttemptsException") {
    return {AppCode::NewCodeNeeded, "That code can't be used any more. Send a new code."};
  }
  if (name == "LimitExceededException" || name == "TooManyRequestsException") {
    return {AppCode::NewCodeNeeded, "Too many codes were asked for. Wait a few minutes, then send a new code."};
  }
  // On submit a malformed parameter is taken as a mistyped code; when sending a code it is taken
  // as a bad email address.
  if (name == "InvalidParameterException") {
    if (submitting) return wrong_code();
    return {ErrorCode::BadRequest, "Enter a valid email address."};
  }
  if (name == "CodeDeliveryFailureException") {
    return AccountError::internal("Tidemark couldn't send the code email. Try again in a few minutes.");
  }
  if (name == "UserLambdaValidationException") {
    return AccountError::internal("Tidemark couldn't finish setting up this account. Try again in a few minutes.");
  }
  // Any other service name becomes an internal error that names it.
  return service_failed(name);
}

// An unexpected reply or InvalidParameterException from starting an e-mail code sign-in is
// reported as not_configured, the pool not offering e-mail codes; any other failure is mapped as a
// code-sending step.
AccountError email_otp_error(const CallError& error) {
  if (error.kind == CallError::Kind::Unexpected || error.is_service("InvalidParameterException")) {
    return {AppCode::NotConfigured,
            "Signing in with an emailed code isn't switched on for Tidemark yet. Try again later."};
  }
  return sign_in_error(error, false);
}

// An empty stored email becomes "another account" in both places of the sentence.
AccountError adopted_by_other(std::string_view email) {
  const std::string who = email.empty() ? std::string("another account") : std::string(email);
  return {AppCode::AdoptedByOther, "The chats on this computer belong to " + who + ". Sign in as " + who +
                                       "; using more than one account on a computer is coming later."};
}

// Reads the token's payload only: the text between the first and second dot, or to the end when
// there is no second dot, with trailing "=" padding removed, then base64url-decoded and parsed as
// JSON. "sub" must be a non-empty string; "email" may be absent but must be a string when present,
// else no claims are returned.
std::optional<IdClaims> IdClaims::from_id_token(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  if (auto second = payload.find('.'); second != std::string_view::npos) payload = payload.substr(0, second);
  while (payload.ends_with('=')) payload.remove_suffix(1);
  auto bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  // With exceptions off, bad JSON yields a discarded value, which the next line checks.
  json value = json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto sub = value.find("sub");
  if (sub == value.end() || !sub->is_string()) return std::nullopt;
  IdClaims claims{sub->get<std::string>(), {}};
  if (auto email = value.find("email"); email != value.end()) {
    if (!email->is_string()) return std::nullopt;
    claims.email = email->get<std::string>();
  }
  if (claims.sub.empty()) return std::nullopt;
  return claims;
}

// ---- construction ----

std::expected<std::shared_ptr<Account>, ConfigError> Account::from_build(std::shared_ptr<Kv> kv) {
  // A configuration that cannot be read is returned as its error; a build with none gives a null
  // account pointer, meaning accounts are off.
  auto config = load();
  if (!config) return std::unexpected(config.error());
  if (!*config) return std::shared_ptr<Account>();
  return create(std::move(**config), os_keychain(), std::move(kv));
}

// The account is owned by a shared_ptr from creation, which router_access needs for
// shared_from_this.
std::shared_ptr<Account> Account::create(AccountConfig config, std::shared_ptr<Keychain> keychain,
                                         std::shared_ptr<Kv> kv, AccountOptions options) {
  return std::shared_ptr<Account>(new Account(std::move(config), std::move(keychain), std::move(kv), std::move(options)));
}

namespace {
std::string endpoint_of(const AccountConfig& config) {
  // A non-blank cognito_endpoint overrides the regional one; a blank value counts as absent.
  if (config.cognito_endpoint && !text::is_blank(*config.cognito_endpoint)) return *config.cognito_endpoint;
  return regional_endpoint(config.region);
}
}  // namespace

// cognito_ reads config_ and http_, so both must be declared before cognito_ in the class for them
// to be initialised when it is built.
Account::Account(AccountConfig config, std::shared_ptr<Keychain> keychain, std::shared_ptr<Kv> kv,
                 AccountOptions options)
    : config_(std::move(config)),
      http_(std::make_shared<Http>(options.http_timeout)),
      cognito_(endpoint_of(config_), config_.client_id, http_),
      keychain_(std::move(keychain)),
      kv_(std::move(kv)),
      clock_(std::move(options.clock)) {}

// Replaces any earlier listener; it has its own mutex so notify can copy it without the session
// lock.
void Account::on_state(StateListener listener) {
  std::lock_guard lock(listener_mutex_);
  listener_ = std::move(listener);
}

// Blanks around the configured URL are trimmed at each use, as url does too.
std::string Account::base_url() const { return std::string(text::trim(config_.api_base_url)); }

// A clock in the options replaces the steady clock, so expiry and renewal can follow a clock the
// caller moves.
Instant Account::now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

// Returns a copy taken under the lock, so the caller never holds a reference into session_.
std::optional<LiveSession> Account::live_session() const {
  std::lock_guard lock(session_mutex_);
  return session_;
}

// ---- storage ----

std::expected<std::optional<std::string>, AccountError> Account::keychain_get(std::string_view account) {
  // Keychain entries are named by the user's sub, so each account has its own refresh-token entry.
  return storage_job<std::optional<std::string>>("keychain", [&] { return keychain_->get(account); });
}
std::expected<void, AccountError> Account::keychain_set(std::string_view account, std::string_view value) {
  return storage_job<void>("keychain", [&] { return keychain_->set(account, value); });
}
std::expected<void, AccountError> Account::keychain_delete(std::string_view account) {
  return storage_job<void>("keychain", [&] { return keychain_->remove(account); });
}
std::expected<std::optional<std::string>, AccountError> Account::kv_get(std::string_view key) {
  return storage_job<std::optional<std::string>>("store", [&] { return kv_->get(key); });
}
std::expected<void, AccountError> Account::kv_set(std::string_view key, std::string_view value) {
  return storage_job<void>("store", [&] { return kv_->set(key, value); });
}
std::expected<void, AccountError> Account::kv_delete(std::string_view key) {
  return storage_job<void>("store", [&] { return kv_->remove(key); });
}
// Removes only the active pointers and stops at the first failure; the adopted sub and email stay,
// so the computer remains tied to the first account after sign-out.
std::expected<void, AccountError> Account::clear_pointers() {
  if (auto removed = kv_delete(kActiveSub); !removed) return removed;
  return kv_delete(kActiveEmail);
}

// ---- pending sign-in ----

std::expected<Pending, AccountError> Account::pending() const {
  // Returns a copy, so the caller works on a snapshot while another thread may replace or clear
  // the pending record.
  std::lock_guard lock(pending_mutex_);
  if (!pending_) return std::unexpected(no_pending());
  return *pending_;
}

// Changes the mode only while the pending sign-in is still for this email; with none pending, or
// one started since for another email, nothing changes.
void Account::set_mode(std::string_view email, Mode mode) {
  std::lock_guard lock(pending_mutex_);
  if (pending_ && pending_->email == email) pending_->mode = std::move(mode);
}

AccountError Account::confirmed_needs_code(std::string_view email) {
  // OTP mode without a session makes the next resend_code start a fresh e-mail code sign-in.
  set_mode(email, OtpMode{});
  return {AppCode::NewCodeNeeded, "Your email is confirmed. Send a new code to finish signing in."};
}

void Account::clear_pending() {
  std::lock_guard lock(pending_mutex_);
  pending_.reset();
}

// Replaces any earlier pending sign-in, whatever its email or mode.
std::expected<CodeSent, AccountError> Account::finish_start(const std::string& email, Mode mode, unsigned digits) {
  {
    std::lock_guard lock(pending_mutex_);
    pending_ = Pending{email, std::move(mode)};
  }
  return CodeSent{email, digits};
}

std::expected<CodeSent, AccountError> Account::start_sign_in(std::string_view input, std::stop_token stop) {
  auto email = normalise_email(input);
  if (!email) return std::unexpected(email.error());
  // A computer that has adopted an account accepts only that account's email, compared ignoring
  // ASCII case.
  auto adopted = kv_get(kAdoptedEmail);
  if (!adopted) return std::unexpected(adopted.error());
  if (*adopted && !ascii_iequals(**adopted, *email)) return std::unexpected(adopted_by_other(**adopted));

  // The normalised email serves both as the username and as the email attribute.
  json body = {{"Username", *email}, {"UserAttributes", json::array({{{"Name", "email"}, {"Value", *email}}})}};
  auto signed_up = cognito_.call<SessionReply>("SignUp", std::move(body), stop);
  // A new user: confirm mode, a six-digit code, and SignUp's session if it sent one.
  if (signed_up) return finish_start(*email, ConfirmMode{signed_up->session}, 6);
  // Only an existing username moves on to the e-mail code flow; any other failure ends here.
  if (!signed_up.error().is_service("UsernameExistsException")) {
    return std::unexpected(sign_in_error(signed_up.error(), false));
  }
  auto otp = cognito_.start_email_otp(*email, stop);
  // A confirmed user: OTP mode with the challenge session and an eight-digit code.
  if (otp) return finish_start(*email, OtpMode{std::move(*otp)}, 8);
  // UserNotConfirmedException means the user exists but never confirmed, so the confirmation code
  // is sent again and confirm mode starts without a session.
  if (!otp.error().is_service("UserNotConfirmedException")) return std::unexpected(email_otp_error(otp.error()));
  if (auto resent = cognito_.resend_confirmation_code(*email, stop); !resent) {
    return std::unexpected(sign_in_error(resent.error(), false));
  }
  return finish_start(*email, ConfirmMode{}, 6);
}

// Follows the pending mode: confirm mode resends the confirmation code and keeps its session,
// while OTP mode starts a new e-mail sign-in whose session replaces the old one.
std::expected<CodeSent, AccountError> Account::resend_code(std::stop_token stop) {
  auto current = pending();
  if (!current) return std::unexpected(current.error());
  if (const auto* confirm = std::get_if<ConfirmMode>(&current->mode)) {
    if (auto resent = cognito_.resend_confirmation_code(current->email, stop); !resent) {
      return std::unexpected(sign_in_error(resent.error(), false));
    }
    set_mode(current->email, *confirm);
    return CodeSent{current->email, 6};
  }
  auto otp = cognito_.start_email_otp(current->email, stop);
  if (!otp) return std::unexpected(email_otp_error(otp.error()));
  set_mode(current->email, OtpMode{std::move(*otp)});
  return CodeSent{current->email, 8};
}

std::expected<SessionView, AccountError> Account::submit_code(std::string_view typed, std::stop_token stop) {
  std::string code;
  // White space anywhere in the typed text is dropped, so "123 456" becomes "123456"; then only
  // ASCII digits are accepted, with no check of length here.
  for (std::size_t at = 0; at < typed.size();) {
    const auto d = core::utf8::decode(typed, at);
    if (!(d.valid && text::is_white_space(d.value))) code.append(typed.substr(at, d.length));
    at += d.length;
  }
  if (code.empty() || code.find_first_not_of("0123456789") != std::string::npos) {
    return std::unexpected(wrong_code());
  }
  // The code is checked before the pending state, so a malformed code reports wrong_code even when
  // nothing is pending.
  auto current = pending();
  if (!current) return std::unexpected(current.error());
  const std::string& email = current->email;

  if (const auto* otp = std::get_if<OtpMode>(&current->mode)) {
    // OTP mode without a session, as set after a confirmation or a network failure, cannot answer
    // a challenge.
    if (!otp->session) return std::unexpected(AccountError(AppCode::NewCodeNeeded, "Send a new code to finish signing in."));
    json body = {{"ChallengeName", "EMAIL_OTP"},
                 {"Session", *otp->session},
                 {"ChallengeResponses", {{"USERNAME", email}, {"EMAIL_OTP_CODE", code}}}};
    auto reply = cognito_.call<InitiateAuthReply>("RespondToAuthChallenge", std::move(body), stop);
    if (!reply) return std::unexpected(sign_in_error(reply.error(), true));
    if (reply->authentication_result) return finish_submit(email, *reply->authentication_result, stop);
    // Another EMAIL_OTP challenge with a session means the code was wrong but the attempt may go
    // on; the new session is kept for the next try.
    if (reply->challenge_name == "EMAIL_OTP" && reply->session) {
      set_mode(email, OtpMode{reply->session});
      return std::unexpected(wrong_code());
    }
    return std::unexpected(sign_in_error(CallError::unexpected(), true));
  }

  // std::get throws bad_variant_access if the mode is neither OtpMode nor ConfirmMode.
  const auto& confirm = std::get<ConfirmMode>(current->mode);
  json body = {{"Username", email}, {"ConfirmationCode", code}};
  if (confirm.session) body["Session"] = *confirm.session;
  auto confirmed = cognito_.call<SessionReply>("ConfirmSignUp", std::move(body), stop);
  if (!confirmed) {
    // NotAuthorized on confirmation is read as the email already being confirmed, so the user is
    // asked for a new e-mail code.
    if (confirmed.error().is_service("NotAuthorizedException")) return std::unexpected(confirmed_needs_code(email));
    return std::unexpected(sign_in_error(confirmed.error(), true));
  }
  if (!confirmed->session) return std::unexpected(confirmed_needs_code(email));
  // USER_AUTH with the confirmation session signs the newly confirmed user in without asking for a
  // second code.
  json start = {{"AuthFlow", "USER_AUTH"}, {"AuthParameters", {{"USERNAME", email}}}, {"Session", *confirmed->session}};
  auto reply = cognito_.call<InitiateAuthReply>("InitiateAuth", std::move(start), stop);
  if (reply && reply->authentication_result) return finish_submit(email, *reply->authentication_result, stop);
  // After a network failure the mode still becomes OTP, since the confirmation itself succeeded;
  // the user sees the network error rather than the confirmed sentence.
  if (!reply && reply.error().kind == CallError::Kind::Network) {
    set_mode(email, OtpMode{});
    return std::unexpected(AccountError::network());
  }
  // Any other outcome, a service error or a reply without tokens, asks for a new code.
  return std::unexpected(confirmed_needs_code(email));
}

std::expected<SessionView, AccountError> Account::finish_submit(const std::string& email,
                                                                const AuthenticationResult& result,
                                                                std::stop_token stop) {
  auto completed = complete(email, Tokens::from(result), stop);
  if (!completed) return std::unexpected(completed.error());
  return SessionView{true, true, completed->email, completed->sub};
}

// ---- completion ----

std::expected<Account::Completed, AccountError> Account::complete(std::string_view pending_email, const Tokens& tokens,
                                                                  std::stop_token stop) {
  // The id token's claims and a refresh token are both required; without either nothing is stored.
  auto claims = IdClaims::from_id_token(tokens.id_token);
  if (!claims) return std::unexpected(AccountError::internal("Tidemark's sign-in service sent an unreadable sign-in."));
  if (!tokens.refresh_token) {
    return std::unexpected(AccountError::internal("Tidemark's sign-in service sent no lasting sign-in."));
  }
  // The token's email, lowered, wins; the pending email is used only when the token carries none.
  const std::string email = claims->email.empty() ? std::string(pending_email) : ascii_lower(claims->email);

  // The session lock is held from here through storage and the revoke call, so concurrent
  // access_token calls wait for the sign-in to finish.
  std::lock_guard lock(session_mutex_);
  auto adopted_sub = kv_get(kAdoptedSub);
  if (!adopted_sub) return std::unexpected(adopted_sub.error());
  // A sub other than the adopted one is refused: its new refresh token is revoked, a failure there
  // only logged, and the pending sign-in dropped.
  if (*adopted_sub && **adopted_sub != claims->sub) {
    if (auto revoked = cognito_.revoke(*tokens.refresh_token, stop); !revoked) {
      warn("revoking a refused sign-in failed", {{"kind", error_kind(revoked.error())}});
    }
    clear_pending();
    auto adopted_email = kv_get(kAdoptedEmail);
    if (!adopted_email) return std::unexpected(adopted_email.error());
    return std::unexpected(adopted_by_other(adopted_email->value_or("")));
  }
  // The refresh token is stored before any pointer is written; session treats an active sub with
  // no keychain entry as signed out.
  if (auto kept = keychain_set(claims->sub, *tokens.refresh_token); !kept) return std::unexpected(kept.error());
  // The first account to sign in is adopted; later sign-ins of the same sub leave the adopted
  // pointers as they are.
  if (!*adopted_sub) {
    if (auto w = kv_set(kAdoptedSub, claims->sub); !w) return std::unexpected(w.error());
    if (auto w = kv_set(kAdoptedEmail, email); !w) return std::unexpected(w.error());
  }
  if (auto w = kv_set(kActiveSub, claims->sub); !w) return std::unexpected(w.error());
  if (auto w = kv_set(kActiveEmail, email); !w) return std::unexpected(w.error());
  // Expiry is counted from now(), so expires_in of 3600 puts expires_at one hour after this
  // moment.
  session_ = LiveSession{claims->sub, email, tokens.access_token, now() + tokens.expires_in};
  clear_pending();
  info("signed in to Tidemark");
  return Completed{email, claims->sub};
}

// ---- session and sign-out ----

std::expected<SessionView, AccountError> Account::session() {
  {
    std::lock_guard lock(session_mutex_);
    // A live session answers from memory without touching storage.
    if (session_) return SessionView{true, true, session_->email, session_->sub};
  }
  // Without one the view comes from storage: no active sub is signed out, and an active sub whose
  // keychain entry is gone has its pointers cleared and is signed out too.
  auto sub = kv_get(kActiveSub);
  if (!sub) return std::unexpected(sub.error());
  if (!*sub) return SessionView::signed_out();
  auto item = keychain_get(**sub);
  if (!item) return std::unexpected(item.error());
  if (!*item) {
    if (auto cleared = clear_pointers(); !cleared) return std::unexpected(cleared.error());
    return SessionView::signed_out();
  }
  auto email = kv_get(kActiveEmail);
  if (!email) return std::unexpected(email.error());
  // A missing active email shows as an empty string.
  return SessionView{true, true, email->value_or(""), **sub};
}

std::expected<void, AccountError> Account::sign_out(std::stop_token stop) {
  std::lock_guard lock(session_mutex_);
  // A pending sign-in is dropped as well, so a half-finished code cannot complete after sign-out.
  clear_pending();
  return sign_out_locked(stop);
}

// The caller holds session_mutex_. Takes the sub from the live session, or from the stored active
// pointer when there is none, revokes its refresh token with a failure only logged, deletes the
// keychain entry and clears the active pointers.
std::expected<void, AccountError> Account::sign_out_locked(std::stop_token stop) {
  std::optional<LiveSession> taken = std::move(session_);
  // Moving from a std::optional leaves it holding a moved-from value, so reset is what empties it;
  // the live session is gone even if storage fails below.
  session_.reset();
  std::optional<std::string> sub;
  if (taken) {
    sub = taken->sub;
  } else {
    auto stored = kv_get(kActiveSub);
    if (!stored) return std::unexpected(stored.error());
    sub = std::move(*stored);
  }
  if (sub) {
    auto refresh = keychain_get(*sub);
    if (!refresh) return std::unexpected(refresh.error());
    if (*refresh) {
      if (auto revoked = cognito_.revoke(**refresh, stop); !revoked) {
        warn("revoking the refresh token failed", {{"kind", error_kind(revoked.error())}});
      }
    }
    if (auto removed = keychain_delete(*sub); !removed) return std::unexpected(removed.error());
  }
  return clear_pointers();
}

// ---- tokens ----

std::expected<std::string, AccountError> Account::access_token(std::stop_token stop) {
  std::lock_guard lock(session_mutex_);
  // The cached token is used only while more than kRenewalMargin remains; otherwise renewal runs
  // under the same lock, so concurrent callers wait and then find the renewed token cached.
  if (session_ && now() + kRenewalMargin < session_->expires_at) return session_->access_token;
  return renew_locked(stop);
}

// The caller holds session_mutex_. Refreshes with the stored refresh token of the live session's
// sub, or of the stored active sub when there is no live session.
std::expected<std::string, AccountError> Account::renew_locked(std::stop_token stop) {
  std::string sub;
  if (session_) {
    sub = session_->sub;
  } else {
    auto stored = kv_get(kActiveSub);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::unexpected(AccountError::signed_out());
    sub = **stored;
  }
  auto refresh = keychain_get(sub);
  if (!refresh) return std::unexpected(refresh.error());
  // No keychain entry for the sub means the account is signed out: the pointers are cleared and
  // the listener told before the error returns.
  if (!*refresh) {
    session_.reset();
    if (auto cleared = clear_pointers(); !cleared) return std::unexpected(cleared.error());
    notify(AccountState::SignedOut);
    return std::unexpected(AccountError::signed_out());
  }

  json body = {{"AuthFlow", "REFRESH_TOKEN_AUTH"}, {"AuthParameters", {{"REFRESH_TOKEN", **refresh}}}};
  auto reply = cognito_.call<InitiateAuthReply>("InitiateAuth", std::move(body), stop);
  if (!reply) {
    const CallError& error = reply.error();
    switch (error.kind) {
      case CallError::Kind::Network:
        return std::unexpected(AccountError::network());
      case CallError::Kind::Unexpected:
        return std::unexpected(unexpected_reply());
      case CallError::Kind::Service:
        // Only these two rejections sign the user out; other service errors are internal and leave
        // the stored sign-in in place.
        if (error.name == "NotAuthorizedException" || error.name == "UserNotFoundException") {
          return forced_sign_out_locked(sub, error.name);
        }
        return std::unexpected(service_failed(error.name));
    }
  }
  if (!reply->authentication_result) return std::unexpected(unexpected_reply());
  const Tokens tokens = Tokens::from(*reply->authentication_result);
  // A renewal for another sub is refused; an id token that cannot be read is not compared, and the
  // renewal goes on.
  if (auto claims = IdClaims::from_id_token(tokens.id_token); claims && claims->sub != sub) {
    return std::unexpected(AccountError::internal("Tidemark's sign-in service returned a different account."));
  }
  // A new refresh token replaces the stored one only when the reply carries one; otherwise the
  // stored token stays.
  if (tokens.refresh_token) {
    if (auto kept = keychain_set(sub, *tokens.refresh_token); !kept) return std::unexpected(kept.error());
  }
  std::string email;
  if (session_) {
    email = session_->email;
  } else {
    auto stored = kv_get(kActiveEmail);
    if (!stored) return std::unexpected(stored.error());
    email = stored->value_or("");
  }
  // The email comes from the previous live session or the stored pointer, with an empty string
  // when neither has one.
  session_ = LiveSession{sub, std::move(email), tokens.access_token, now() + tokens.expires_in};
  return tokens.access_token;
}

// The caller holds session_mutex_. The rejected token is not revoked: its keychain entry is
// deleted, the active pointers cleared, a signed-out notice recorded and the listener told, and
// the caller gets sign_in_ended.
std::expected<std::string, AccountError> Account::forced_sign_out_locked(const std::string& sub,
                                                                         const std::string& kind) {
  warn("the refresh token was rejected; signing out", {{"kind", kind}});
  session_.reset();
  if (auto removed = keychain_delete(sub); !removed) return std::unexpected(removed.error());
  if (auto cleared = clear_pointers(); !cleared) return std::unexpected(cleared.error());
  note_forced_sign_out();
  notify(AccountState::SignedOut);
  return std::unexpected(sign_in_ended());
}

void Account::expire(std::string_view token) {
  std::lock_guard lock(session_mutex_);
  // Only the currently cached token is expired, so a refusal of an older token leaves a session
  // renewed since untouched; expires_at equal to now makes the next access_token renew.
  if (session_ && session_->access_token == token) session_->expires_at = now();
}

// Signs out under the lock and notifies after releasing it; a failed sign-out returns before any
// notice or event.
std::expected<void, AccountError> Account::refused_after_refresh(std::stop_token stop) {
  {
    std::lock_guard lock(session_mutex_);
    warn("the account API refused a fresh access token; signing out");
    if (auto signed_out = sign_out_locked(stop); !signed_out) return signed_out;
    note_forced_sign_out();
  }
  notify(AccountState::SignedOut);
  return {};
}

// Pushes a signed_out notice onto the notices value in the key-value table; when push_now gives no
// new value nothing is written, and a storage failure is dropped.
void Account::note_forced_sign_out() {
  (void)storage_job<void>("store", [&]() -> std::expected<void, core::Failure> {
    auto current = kv_->get(store::notices::kKey);
    if (!current) return std::unexpected(current.error());
    auto next = store::notices::push_now(*current, store::notices::AppNoticeKind::signed_out);
    if (!next) return {};
    return kv_->set(store::notices::kKey, *next);
  });
}

// Only Removed, Suspended and LimitReached produce an event; other codes are ignored.
void Account::notify_code(ErrorCode code) {
  switch (code) {
    case ErrorCode::Removed:
      return notify(AccountState::Removed);
    case ErrorCode::Suspended:
      return notify(AccountState::Suspended);
    case ErrorCode::LimitReached:
      return notify(AccountState::LimitReached);
    default:
      return;
  }
}

// The listener is copied under its mutex and called outside it, so a listener may call on_state
// without deadlocking.
void Account::notify(AccountState state) {
  StateListener listener;
  {
    std::lock_guard lock(listener_mutex_);
    listener = listener_;
  }
  if (listener) listener(StateEvent{state, std::nullopt});
}

std::shared_ptr<router_client::RouterAccess> Account::router_access() {
  return std::make_shared<AccountAccess>(shared_from_this());
}

// ---- account-service calls ----

std::expected<std::string, AccountError> Account::url(const std::vector<std::string>& segments) const {
  // A base URL that does not parse, or one with an opaque path, means accounts are not configured.
  auto parsed = url::parse(text::trim(config_.api_base_url));
  if (!parsed || parsed->has_opaque_path) return std::unexpected(AccountError::not_configured());
  if (!parsed->path.empty() && parsed->path.back().empty()) parsed->path.pop_back();
  for (const auto& segment : segments) parsed->path.push_back(encode_segment(segment));
  return parsed->serialize();
}

Request Account::request(std::string_view method, std::string target, const Body& body) const {
  // Client identity and body-hash headers go on every request, Content-Type and the body only when
  // there are bytes; call_raw adds the Authorization header for each attempt.
  Request request;
  request.method = std::string(method);
  request.url = std::move(target);
  request.headers.push_back(Header{std::string(router_client::kClientHeader), router_client::client_identity()});
  request.headers.push_back(Header{std::string(router_client::kBodyHashHeader), body.sha256()});
  if (body.bytes()) {
    request.headers.push_back(Header{"Content-Type", "application/json"});
    request.body = *body.bytes();
  }
  return request;
}

// A readable service error body supplies the code and message; otherwise 401, 404 and 429 get
// their own codes and any other status is internal, with the fallback sentence for that status.
AccountError read_error(const Response& response) {
  if (auto parsed = account_api::read_error_body(response.body)) {
    return AccountError(parsed->error.code, std::move(parsed->error.message));
  }
  ErrorCode code = ErrorCode::Internal;
  if (response.status == 401) code = ErrorCode::Unauthenticated;
  if (response.status == 404) code = ErrorCode::NotFound;
  if (response.status == 429) code = ErrorCode::TooManyStreams;
  return AccountError(code, account_api::fallback_message(response.status));
}

std::expected<std::string, AccountError> Account::call_raw(std::string_view method,
                                                           const std::vector<std::string>& segments, const Body& body,
                                                           std::stop_token stop) {
  auto target = url(segments);
  if (!target) return std::unexpected(target.error());
  // At most two attempts: the second exists only to retry once with a renewed token after a 401.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto token = access_token(stop);
    if (!token) return std::unexpected(token.error());
    Request prepared = request(method, *target, body);
    prepared.headers.push_back(Header{std::string(router_client::kAuthorizationHeader), "Bearer " + *token});
    auto response = http_->send(prepared, stop);
    if (!response) return std::unexpected(AccountError::transport(response.error() == SendFailure::UndecodableBody));
    const auto status = response->status;
    // A first 401 expires the token just used, so the next access_token call renews it before the
    // retry.
    if (status == 401 && attempt == 0) {
      expire(*token);
      continue;
    }
    // A 401 for the renewed token means the service refuses this sign-in, so the account is signed
    // out and the reply's error returned.
    if (status == 401) {
      if (auto signed_out = refused_after_refresh(stop); !signed_out) return std::unexpected(signed_out.error());
      return std::unexpected(read_error(*response));
    }
    if (status >= 200 && status <= 299) return std::move(response->body);
    AccountError error = read_error(*response);
    // Service codes such as Removed or LimitReached also reach the state listener through
    // notify_code.
    if (auto code = error.code.api()) notify_code(*code);
    return std::unexpected(std::move(error));
  }
  return std::unexpected(AccountError::internal("the account request was not sent"));  // not reached
}

template <class Reply>
std::expected<Reply, AccountError> Account::call(std::string_view method, const std::vector<std::string>& segments,
                                                 const Body& body, std::stop_token stop) {
  auto raw = call_raw(method, segments, body, stop);
  if (!raw) return std::unexpected(raw.error());
  // An empty 2xx body is decoded as JSON null, which only NoReply accepts.
  auto decoded = decode_reply<Reply>(raw->empty() ? std::string_view("null") : std::string_view(*raw));
  if (!decoded) return std::unexpected(AccountError::unreadable_reply());
  return std::move(*decoded);
}

// The template is defined in this file, so these explicit instantiations are the only reply types
// other files can call it with.
template std::expected<account_api::Me, AccountError> Account::call<account_api::Me>(
    std::string_view, const std::vector<std::string>&, const Body&, std::stop_token);
template std::expected<account_api::MembersView, AccountError> Account::call<account_api::MembersView>(
    std::string_view, const std::vector<std::string>&, const Body&, std::stop_token);
template std::expected<account_api::Invite, AccountError> Account::call<account_api::Invite>(
    std::string_view, const std::vector<std::string>&, const Body&, std::stop_token);
template std::expected<account_api::Member, AccountError> Account::call<account_api::Member>(
    std::string_view, const std::vector<std::string>&, const Body&, std::stop_token);
template std::expected<NoReply, AccountError> Account::call<NoReply>(std::string_view, const std::vector<std::string>&,
                                                                     const Body&, std::stop_token);

}  // namespace bramble::account
