#pragma once
// The client of Amazon Cognito user pools, in the AWS JSON 1.1 protocol: each operation is a
// POST of one JSON object to the endpoint, named by the X-Amz-Target header. Only operations a
// public app client may call with its client id alone are used; nothing is signed.
#include "bramble/account/http.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace bramble::account {

struct CallError {
  enum class Kind : std::uint8_t {
    Network,     // not sent, or the reply not read (the time-out included)
    Service,     // a status outside 200-299
    Unexpected,  // a 2xx reply that is not the expected record
  };
  Kind kind = Kind::Network;
  std::string name;            // Service: Cognito's error type, e.g. "UserNotFoundException"
  bool signup_closed = false;  // Service: the message mentions "signup_closed"

  static CallError network() { return {Kind::Network, {}, false}; }
  static CallError unexpected() { return {Kind::Unexpected, {}, false}; }
  static CallError service(std::string name, bool signup_closed = false) {
    return {Kind::Service, std::move(name), signup_closed};
  }
  bool is_service(std::string_view n) const { return kind == Kind::Service && name == n; }
  bool operator==(const CallError&) const = default;
};

struct AuthenticationResult {
  std::string access_token;
  std::string id_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_in = 0;
};

struct SessionReply {
  std::optional<std::string> session;
};

struct InitiateAuthReply {
  std::optional<std::string> challenge_name;
  std::optional<std::string> session;
  std::optional<AuthenticationResult> authentication_result;
};

// What sign-in and renewal keep of an AuthenticationResult.
struct Tokens {
  std::string access_token;
  std::string id_token;
  std::optional<std::string> refresh_token;
  std::chrono::seconds expires_in{0};

  static Tokens from(const AuthenticationResult& result);
};

// Cognito's public regional identity-provider endpoint.
std::string regional_endpoint(std::string_view region);

inline constexpr std::string_view kTargetPrefix = "AWSCognitoIdentityProviderService.";
inline constexpr std::string_view kAmzJson = "application/x-amz-json-1.1";

class Cognito {
 public:
  Cognito(std::string endpoint, std::string client_id, std::shared_ptr<const Http> http);

  const std::string& endpoint() const { return endpoint_; }

  // Sends operation `op` with `body` (ClientId added) and decodes the reply as `Reply`:
  // SessionReply, InitiateAuthReply or nlohmann::json (any JSON value).
  template <class Reply>
  std::expected<Reply, CallError> call(std::string_view op, nlohmann::json body, std::stop_token stop = {}) const;

  // Starts an e-mail code sign-in for a confirmed user; the challenge session.
  std::expected<std::string, CallError> start_email_otp(std::string_view email, std::stop_token stop = {}) const;
  std::expected<void, CallError> resend_confirmation_code(std::string_view email, std::stop_token stop = {}) const;
  std::expected<void, CallError> revoke(std::string_view refresh_token, std::stop_token stop = {}) const;

 private:
  std::string endpoint_;
  std::string client_id_;
  std::shared_ptr<const Http> http_;
};

}  // namespace bramble::account
