#pragma once
// A local stand-in for an Amazon Cognito user pool (cpp-httplib on 127.0.0.1, an ephemeral
// port) speaking the AWS JSON 1.1 protocol. It checks every request (POST to "/", the
// X-Amz-Target header, the application/x-amz-json-1.1 content type, the client id), keeps
// users (unknown, unconfirmed, confirmed), "e-mails" codes that the test reads with
// last_code, issues id tokens (base64url JWT payloads with sub and email), access tokens and
// refresh tokens, counts calls per operation, and can refuse, expire or delay.
//
// Signing in through it:
//   CognitoFake cognito;
//   cognito.add_user("ann@example.com");                 // or let SignUp create the user
//   setenv("TIDE_MARK_ACCOUNT_CONFIG", cognito.account_config(service.base_url()).c_str(), 1);
//   account->start_sign_in("ann@example.com");           // 8 digits for a confirmed user
//   account->submit_code(*cognito.last_code("ann@example.com"));
// or, in one step, sign_in(account, cognito, email).
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace bramble::account {
class Account;
}

namespace bramble::cognito_fake {

inline constexpr std::string_view kClientId = "fake-app-client";

// base64url without padding.
std::string base64url(std::string_view bytes);
// "<header>.<payload>.<signature>" with the payload holding these claims.
std::string id_token_for(const nlohmann::json& claims);

struct Refusal {
  int status = 400;
  std::string name;     // sent as "__type" and in x-amzn-ErrorType
  std::string message;  // sent as "message"
};

struct Call {
  std::string op;        // "InitiateAuth", ...
  nlohmann::json body;   // as received (null when it was not JSON)
  std::vector<std::string> problems;
};

class CognitoFake {
 public:
  CognitoFake();
  ~CognitoFake();
  CognitoFake(const CognitoFake&) = delete;
  CognitoFake& operator=(const CognitoFake&) = delete;

  std::string endpoint() const;  // "http://127.0.0.1:<port>/"
  int port() const { return port_; }
  // TIDE_MARK_ACCOUNT_CONFIG text naming this endpoint and the given account service.
  std::string account_config(std::string_view api_base_url) const;

  // A user who exists already; returns its sub (made up when empty).
  std::string add_user(std::string email, bool confirmed = true, std::string sub = {});
  bool confirmed(std::string_view email) const;
  std::optional<std::string> sub_of(std::string_view email) const;
  // The latest code "e-mailed" to the address, and how many codes it got.
  std::optional<std::string> last_code(std::string_view email) const;

  // The next call of `op` is answered with this refusal instead.
  void refuse_next(std::string op, Refusal refusal);
  // The next call of `op` is answered with this status, raw body and headers (for malformed
  // replies).
  void reply_next(std::string op, int status, std::string body,
                  std::vector<std::pair<std::string, std::string>> headers = {});
  // The next call of `op` waits this long before answering.
  void delay_next(std::string op, std::chrono::milliseconds delay);
  // Codes already sent to the address are expired (ExpiredCodeException).
  void expire_codes(std::string_view email);
  // Every refresh token issued so far is refused (NotAuthorizedException).
  void expire_refresh_tokens();
  // A wrong e-mail sign-in code is answered with a fresh EMAIL_OTP challenge instead of
  // CodeMismatchException.
  void rechallenge_on_wrong_code(bool on);
  // Refresh replies carry a new refresh token.
  void rotate_refresh_tokens(bool on);
  // The id token of refresh replies names this sub instead.
  void refresh_as_sub(std::optional<std::string> sub);
  void set_token_lifetime(std::chrono::seconds lifetime);

  // Whether the access token was issued here and not revoked with revoke_access_tokens.
  bool access_token_valid(std::string_view token) const;
  void revoke_access_tokens();
  bool refresh_token_revoked(std::string_view token) const;
  std::vector<std::string> issued_refresh_tokens() const;

  // Calls of an operation; with a flow, only InitiateAuth calls of that AuthFlow.
  std::size_t count(std::string_view op) const;
  std::size_t count_flow(std::string_view flow) const;
  std::size_t total_calls() const;
  std::vector<Call> calls() const;
  std::vector<std::string> problems() const;

 private:
  struct User {
    std::string sub;
    std::string email;
    bool confirmed = false;
    std::string code;
    bool code_expired = false;
  };
  struct Answer {
    int status = 200;
    nlohmann::json body;
    std::string raw;  // used when set
    bool use_raw = false;
    std::string error_name;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  Answer handle(const std::string& op, const nlohmann::json& body);
  Answer refuse(std::string name, std::string message, int status = 400);
  Answer tokens_for(const User& user, bool with_refresh, std::optional<std::string> sub_override = std::nullopt);
  std::string new_code(User& user, int digits);
  User* find(std::string_view email);
  const User* find(std::string_view email) const;

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  std::map<std::string, User, std::less<>> users_;                 // by e-mail
  std::map<std::string, std::string, std::less<>> sessions_;       // session -> e-mail (sign-up, challenge)
  std::map<std::string, std::string, std::less<>> refresh_;        // refresh token -> e-mail
  std::map<std::string, bool, std::less<>> refresh_revoked_;
  std::map<std::string, bool, std::less<>> access_;                // access token -> valid
  std::map<std::string, Refusal, std::less<>> refusals_;
  std::map<std::string, Answer, std::less<>> raw_replies_;
  std::map<std::string, std::chrono::milliseconds, std::less<>> delays_;
  std::vector<Call> calls_;
  bool rechallenge_ = false;
  bool rotate_ = false;
  std::optional<std::string> refresh_sub_;
  std::chrono::seconds lifetime_{3600};
  std::uint64_t counter_ = 0;
};

// Signs `email` in through the fake: start, read the code, submit. Returns the error text
// (empty on success) so tests can ASSERT on it.
std::string sign_in(account::Account& account, CognitoFake& cognito, std::string_view email);

}  // namespace bramble::cognito_fake
