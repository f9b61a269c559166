/*
 * Runs a loopback HTTP server that speaks the identity provider's JSON-over-POST protocol and
 * simulates a user pool in memory. Each POST is checked for an operation header, content type,
 * root path, a JSON object body and the client id, and logged as a Call. It is then answered, in
 * order of precedence, by a one-shot raw reply, a one-shot refusal, or handle(). Users, codes,
 * sessions and tokens live under one mutex shared by the server thread and the test-side setters
 * and queries. sign_in() drives a whole email-code sign-in against an Account.
 */
#include "bramble/cognito_fake/cognito_fake.hpp"

#include "bramble/account/account.hpp"

#include <httplib.h>

namespace bramble::cognito_fake {
namespace {

using nlohmann::json;

// The X-Amz-Target header must start with this prefix; the rest of the value is taken as the
// operation name, e.g. "...Service.SignUp" gives "SignUp".
constexpr std::string_view kPrefix = "AWSCognitoIdentityProviderService.";

// Walks nested object keys and returns the string found there. It returns empty when a level is
// not an object, a key is missing, or the leaf is not a string, so callers compare against ""
// instead of handling exceptions.
std::string text_at(const json& body, std::initializer_list<const char*> path) {
  const json* at = &body;
  for (const char* key : path) {
    if (!at->is_object() || !at->contains(key)) return {};
    at = &(*at)[key];
  }
  return at->is_string() ? at->get<std::string>() : std::string();
}

}  // namespace

// Encodes without padding, six bits at a time from a bit buffer. For example, "M" (01001101) emits
// 010011 ('T'), keeps 2 bits, and then flushes 01 shifted left by 4 to 010000 ('Q'), giving "TQ".
std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(buffer >> bits) & 63]);
    }
  }
  // Left-over bits (2 or 4) are shifted up to fill a final six-bit group with zeros.
  if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 63]);
  return out;
}

// Builds a three-part dot-joined token whose middle part is the base64url JSON of the claims, so a
// client can decode sub and email from it.
std::string id_token_for(const json& claims) {
  return base64url(R"({"alg":"RS256","kid":"fake"})") + "." + base64url(claims.dump()) + "." + base64url("signature");
}

// The handler runs on the server thread, so every access to shared state inside it happens under
// mutex_.
CognitoFake::CognitoFake() : server_(std::make_unique<httplib::Server>()) {
  server_->Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
    Call call;
    const std::string target = request.get_header_value("X-Amz-Target");
    if (!target.starts_with(kPrefix)) {
      call.problems.push_back("X-Amz-Target \"" + target + "\" does not name a Cognito operation");
    } else {
      call.op = target.substr(kPrefix.size());
    }
    if (request.get_header_value("Content-Type") != "application/x-amz-json-1.1") {
      call.problems.push_back("the content type is \"" + request.get_header_value("Content-Type") + "\"");
    }
    if (request.path != "/") call.problems.push_back("the path is " + request.path);
    // Parsing with exceptions off yields a discarded value on bad JSON. The body is then reset to
    // null so that later text_at lookups return empty.
    call.body = json::parse(request.body, nullptr, false);
    if (call.body.is_discarded() || !call.body.is_object()) {
      call.problems.push_back("the body is not a JSON object");
      call.body = nullptr;
    } else if (text_at(call.body, {"ClientId"}) != kClientId) {
      call.problems.push_back("the body does not carry the client id");
    }

    Answer answer;
    std::chrono::milliseconds delay{0};
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      // A request problem always wins: no queued raw reply or refusal is consumed, and the reply
      // names only the first problem.
      if (!call.problems.empty()) {
        answer = refuse("FakeRequestProblem", call.problems.front());
      } else if (auto raw = raw_replies_.find(call.op); raw != raw_replies_.end()) {
        answer = raw->second;
        raw_replies_.erase(raw);
      } else if (auto refusal = refusals_.find(call.op); refusal != refusals_.end()) {
        answer = refuse(refusal->second.name, refusal->second.message, refusal->second.status);
        refusals_.erase(refusal);
      } else {
        answer = handle(call.op, call.body);
      }
      // A delay is consumed for its operation whatever answer was chosen, including problem
      // answers; a bad target leaves op empty, which matches only a delay armed for "".
      if (auto d = delays_.find(call.op); d != delays_.end()) {
        delay = d->second;
        delays_.erase(d);
      }
    }
    // Sleeping after the lock is released lets tests query or arm the fake while a delayed reply
    // is pending.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    response.status = answer.status;
    // The error type header carries the refusal name followed by a colon.
    if (!answer.error_name.empty()) response.set_header("x-amzn-ErrorType", answer.error_name + ":");
    for (const auto& [key, value] : answer.headers) response.set_header(key, value);
    response.set_content(answer.use_raw ? answer.raw : answer.body.dump(), "application/x-amz-json-1.1");
  });
  // Binding to an ephemeral port before starting the thread makes port_ known as soon as the
  // constructor returns; the spin loop then waits until requests can be accepted.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// stop() must come before join(), because listen_after_bind() blocks the thread until the server
// stops.
CognitoFake::~CognitoFake() {
  server_->stop();
  thread_.join();
}

std::string CognitoFake::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

// The config points the account at this server's endpoint and at the given service base URL, with
// the client id the handler requires.
std::string CognitoFake::account_config(std::string_view api_base_url) const {
  json config = {{"region", ""},
                 {"user_pool_id", "local_fakepool"},
                 {"client_id", kClientId},
                 {"api_base_url", std::string(api_base_url)},
                 {"cognito_endpoint", endpoint()}};
  return config.dump();
}

// Callers must already hold mutex_; the two overloads take no lock themselves.
CognitoFake::User* CognitoFake::find(std::string_view email) {
  auto it = users_.find(email);
  return it == users_.end() ? nullptr : &it->second;
}
const CognitoFake::User* CognitoFake::find(std::string_view email) const {
  auto it = users_.find(email);
  return it == users_.end() ? nullptr : &it->second;
}

// Replaces any user with the same email. A generated sub combines the next counter value with the
// user count before insertion, e.g. "sub-4-2".
std::string CognitoFake::add_user(std::string email, bool confirmed, std::string sub) {
  std::lock_guard lock(mutex_);
  if (sub.empty()) sub = "sub-" + std::to_string(++counter_) + "-" + std::to_string(users_.size());
  users_[email] = User{sub, email, confirmed, {}, false};
  return sub;
}

bool CognitoFake::confirmed(std::string_view email) const {
  std::lock_guard lock(mutex_);
  const User* user = find(email);
  return user && user->confirmed;
}

std::optional<std::string> CognitoFake::sub_of(std::string_view email) const {
  std::lock_guard lock(mutex_);
  const User* user = find(email);
  return user ? std::optional(user->sub) : std::nullopt;
}

// The code is cleared after a successful confirmation or OTP answer, so this returns nullopt until
// a new code is sent.
std::optional<std::string> CognitoFake::last_code(std::string_view email) const {
  std::lock_guard lock(mutex_);
  const User* user = find(email);
  if (!user || user->code.empty()) return std::nullopt;
  return user->code;
}

// One armed refusal per operation; arming again for the same operation replaces the earlier one.
void CognitoFake::refuse_next(std::string op, Refusal refusal) {
  std::lock_guard lock(mutex_);
  refusals_[std::move(op)] = std::move(refusal);
}
void CognitoFake::reply_next(std::string op, int status, std::string body,
                             std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard lock(mutex_);
  Answer answer;
  answer.status = status;
  answer.raw = std::move(body);
  answer.use_raw = true;
  answer.headers = std::move(headers);
  raw_replies_[std::move(op)] = std::move(answer);
}
void CognitoFake::delay_next(std::string op, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delays_[std::move(op)] = delay;
}
void CognitoFake::expire_codes(std::string_view email) {
  std::lock_guard lock(mutex_);
  if (User* user = find(email)) user->code_expired = true;
}
// Marks every refresh token issued so far as revoked; tokens issued later are unaffected.
void CognitoFake::expire_refresh_tokens() {
  std::lock_guard lock(mutex_);
  for (auto& [token, revoked] : refresh_revoked_) revoked = true;
}
void CognitoFake::rechallenge_on_wrong_code(bool on) {
  std::lock_guard lock(mutex_);
  rechallenge_ = on;
}
void CognitoFake::rotate_refresh_tokens(bool on) {
  std::lock_guard lock(mutex_);
  rotate_ = on;
}
void CognitoFake::refresh_as_sub(std::optional<std::string> sub) {
  std::lock_guard lock(mutex_);
  refresh_sub_ = std::move(sub);
}
void CognitoFake::set_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(mutex_);
  lifetime_ = lifetime;
}
bool CognitoFake::access_token_valid(std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto it = access_.find(token);
  return it != access_.end() && it->second;
}
// Only tokens already issued become invalid; later sign-ins or refreshes register new valid
// tokens.
void CognitoFake::revoke_access_tokens() {
  std::lock_guard lock(mutex_);
  for (auto& [token, valid] : access_) valid = false;
}
bool CognitoFake::refresh_token_revoked(std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto it = refresh_revoked_.find(token);
  return it != refresh_revoked_.end() && it->second;
}
std::vector<std::string> CognitoFake::issued_refresh_tokens() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [token, email] : refresh_) out.push_back(token);
  return out;
}

std::size_t CognitoFake::count(std::string_view op) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& call : calls_) n += call.op == op;
  return n;
}
// Counts InitiateAuth calls by their AuthFlow field, including calls that were answered with a
// request problem.
std::size_t CognitoFake::count_flow(std::string_view flow) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& call : calls_) n += call.op == "InitiateAuth" && text_at(call.body, {"AuthFlow"}) == flow;
  return n;
}
std::size_t CognitoFake::total_calls() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}
std::vector<Call> CognitoFake::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
std::vector<std::string> CognitoFake::problems() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& call : calls_) out.insert(out.end(), call.problems.begin(), call.problems.end());
  return out;
}

// The body's __type carries the name with the model prefix, and the same name goes into the error
// type header.
CognitoFake::Answer CognitoFake::refuse(std::string name, std::string message, int status) {
  Answer answer;
  answer.status = status;
  answer.body = {{"__type", "com.amazonaws.cognito.identity.idp.model#" + name}, {"message", std::move(message)}};
  answer.error_name = std::move(name);
  return answer;
}

// Worked example: if counter_ becomes 1, the first digit is 1 + 7919 % 9 = 9, and the next digits
// are (31 + 17·size) % 10 for size 1..5, giving "988529". Storing the code resets the expiry flag.
std::string CognitoFake::new_code(User& user, int digits) {
  // Codes differ per call and never start with 0, so a test can make a wrong one by changing a digit.
  std::string code = std::to_string(1 + (++counter_ * 7919) % 9);
  while (static_cast<int>(code.size()) < digits) code += std::to_string((counter_ * 31 + code.size() * 17) % 10);
  user.code = code;
  user.code_expired = false;
  return code;
}

// Access and refresh tokens share one counter value, so they pair up, e.g. "access-sub-3-7" with
// "refresh-sub-3-7". The sub override changes only the id token's claim, not the token names.
CognitoFake::Answer CognitoFake::tokens_for(const User& user, bool with_refresh, std::optional<std::string> sub) {
  const std::string n = std::to_string(++counter_);
  const std::string access = "access-" + user.sub + "-" + n;
  // Registered as valid so access_token_valid() accepts it until revoke_access_tokens() runs.
  access_[access] = true;
  json result = {{"AccessToken", access},
                 {"IdToken", id_token_for({{"sub", sub.value_or(user.sub)}, {"email", user.email}})},
                 {"ExpiresIn", lifetime_.count()},
                 {"TokenType", "Bearer"}};
  if (with_refresh) {
    const std::string refresh = "refresh-" + user.sub + "-" + n;
    refresh_[refresh] = user.email;
    refresh_revoked_[refresh] = false;
    result["RefreshToken"] = refresh;
  }
  Answer answer;
  answer.body = {{"AuthenticationResult", result}, {"ChallengeParameters", json::object()}};
  return answer;
}

// Callers hold mutex_. Every branch reads Username or the AuthParameters/ChallengeResponses names
// through text_at, so missing fields become empty strings and end in not-found or mismatch
// refusals.
CognitoFake::Answer CognitoFake::handle(const std::string& op, const json& body) {
  const std::string username = text_at(body, {"Username"});
  if (op == "SignUp") {
    if (find(username)) return refuse("UsernameExistsException", "User already exists");
    User& user = users_[username];
    // A new user starts unconfirmed with a fresh six-digit code, and the returned session maps to
    // the username for a later session sign-in.
    user = User{"sub-" + std::to_string(++counter_), username, false, {}, false};
    new_code(user, 6);
    const std::string session = "signup-session-" + std::to_string(++counter_);
    sessions_[session] = username;
    Answer answer;
    answer.body = {{"UserConfirmed", false}, {"UserSub", user.sub}, {"Session", session}};
    return answer;
  }
  if (op == "ResendConfirmationCode") {
    User* user = find(username);
    if (!user) return refuse("UserNotFoundException", "Username/client id combination not found.");
    new_code(*user, 6);
    Answer answer;
    answer.body = {{"CodeDeliveryDetails", {{"DeliveryMedium", "EMAIL"}, {"Destination", "a***@e***"}}}};
    return answer;
  }
  if (op == "ConfirmSignUp") {
    User* user = find(username);
    if (!user) return refuse("UserNotFoundException", "Username/client id combination not found.");
    // Checks run in the order unknown user, already confirmed, expired code, wrong code; the first
    // to fail decides the error.
    if (user->confirmed) return refuse("NotAuthorizedException", "User cannot be confirmed. Current status is CONFIRMED");
    if (user->code_expired) return refuse("ExpiredCodeException", "Invalid code provided, please request a code again.");
    if (text_at(body, {"ConfirmationCode"}) != user->code) {
      return refuse("CodeMismatchException", "Invalid verification code provided, please try again.");
    }
    user->confirmed = true;
    user->code.clear();
    Answer answer;
    answer.body = json::object();
    // Only a request that carries a Session gets a new one back, which USER_AUTH with that Session
    // accepts instead of an OTP.
    if (body.contains("Session")) {
      const std::string session = "confirmed-session-" + std::to_string(++counter_);
      sessions_[session] = username;
      answer.body["Session"] = session;
    }
    return answer;
  }
  if (op == "InitiateAuth") {
    const std::string flow = text_at(body, {"AuthFlow"});
    // An unknown or revoked refresh token is refused. The operator[] lookup runs only for tokens
    // already present, because the find check short-circuits first.
    if (flow == "REFRESH_TOKEN_AUTH") {
      const std::string token = text_at(body, {"AuthParameters", "REFRESH_TOKEN"});
      auto it = refresh_.find(token);
      if (it == refresh_.end() || refresh_revoked_[token]) return refuse("NotAuthorizedException", "Invalid Refresh Token");
      User* user = find(it->second);
      if (!user) return refuse("UserNotFoundException", "User does not exist.");
      const bool rotate = rotate_;
      // With rotation on, the used token is revoked and the reply carries a new refresh token;
      // with it off, the reply has no RefreshToken.
      if (rotate) refresh_revoked_[token] = true;
      return tokens_for(*user, rotate, refresh_sub_);
    }
    if (flow != "USER_AUTH") return refuse("InvalidParameterException", "Unsupported flow");
    const std::string name = text_at(body, {"AuthParameters", "USERNAME"});
    // Session sign-in: the session must map to this username and is erased before the user check,
    // so it works only once.
    if (body.contains("Session")) {
      auto it = sessions_.find(text_at(body, {"Session"}));
      if (it == sessions_.end() || it->second != name) return refuse("NotAuthorizedException", "Invalid session");
      sessions_.erase(it);
      User* user = find(name);
      if (!user || !user->confirmed) return refuse("NotAuthorizedException", "Invalid session");
      return tokens_for(*user, true);
    }
    User* user = find(name);
    if (!user) return refuse("UserNotFoundException", "User does not exist.");
    if (!user->confirmed) return refuse("UserNotConfirmedException", "User is not confirmed.");
    // Only the email OTP challenge is offered; a confirmed user gets an eight-digit code and an
    // OTP session.
    if (text_at(body, {"AuthParameters", "PREFERRED_CHALLENGE"}) != "EMAIL_OTP") {
      return refuse("InvalidParameterException", "This fake only offers EMAIL_OTP");
    }
    new_code(*user, 8);
    const std::string session = "otp-session-" + std::to_string(++counter_);
    sessions_[session] = name;
    Answer answer;
    answer.body = {{"ChallengeName", "EMAIL_OTP"}, {"Session", session}, {"ChallengeParameters", json::object()}};
    return answer;
  }
  if (op == "RespondToAuthChallenge") {
    if (text_at(body, {"ChallengeName"}) != "EMAIL_OTP") return refuse("InvalidParameterException", "Unknown challenge");
    const std::string name = text_at(body, {"ChallengeResponses", "USERNAME"});
    auto it = sessions_.find(text_at(body, {"Session"}));
    if (it == sessions_.end() || it->second != name) return refuse("NotAuthorizedException", "Invalid session for the user.");
    User* user = find(name);
    if (!user) return refuse("UserNotFoundException", "User does not exist.");
    if (user->code_expired) return refuse("ExpiredCodeException", "Invalid code provided, please request a code again.");
    if (text_at(body, {"ChallengeResponses", "EMAIL_OTP_CODE"}) != user->code) {
      // Without rechallenge the session is kept, so a retry with the same session and the right
      // code still succeeds. With it, the session is swapped for a new one.
      if (!rechallenge_) return refuse("CodeMismatchException", "Invalid code or auth state for the user.");
      sessions_.erase(it);
      const std::string session = "otp-session-" + std::to_string(++counter_);
      sessions_[session] = name;
      Answer answer;
      answer.body = {{"ChallengeName", "EMAIL_OTP"}, {"Session", session}};
      return answer;
    }
    // A correct code consumes both the session and the code, so neither can be replayed.
    sessions_.erase(it);
    user->code.clear();
    return tokens_for(*user, true);
  }
  if (op == "RevokeToken") {
    const std::string token = text_at(body, {"Token"});
    // Only known refresh tokens are marked revoked; the reply is an empty object even for unknown
    // tokens.
    if (refresh_.count(token)) refresh_revoked_[token] = true;
    Answer answer;
    answer.body = json::object();
    return answer;
  }
  return refuse("UnknownOperationException", "This fake does not know " + op);
}

// Returns an empty string on success, or a message naming the failing step. The code is read
// straight from the user pool for the email the account reports it sent to.
std::string sign_in(account::Account& account, CognitoFake& cognito, std::string_view email) {
  auto sent = account.start_sign_in(email);
  if (!sent) return "start: " + sent.error().display();
  auto code = cognito.last_code(sent->email);
  if (!code) return "no code was sent to " + sent->email;
  auto view = account.submit_code(*code);
  if (!view) return "submit: " + view.error().display();
  return {};
}

}  // namespace bramble::cognito_fake
