/*
 * Talks to the Cognito identity provider's JSON-over-HTTP API. Each public operation builds a JSON
 * body and passes it to the call template, which adds the client id, POSTs to the endpoint with a
 * target header naming the operation, and maps the outcome onto CallError. Successful replies are
 * decoded by overloads of decode, chosen through a null pointer of the reply type, and each
 * decoder rejects wrong member types instead of guessing. Failed statuses are reduced to a short
 * error name by service_error, and Tokens::from turns a decoded result into a bounded lifetime.
 */
#include "bramble/account/cognito.hpp"

#include "bramble/core/json_text.hpp"

#include <algorithm>

namespace bramble::account {
namespace {

using nlohmann::json;

// Accepts only printable ASCII plus tab, so a header value with control or non-ASCII bytes is
// never used as an error name.
bool visible_ascii(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

// An optional text member: absent or null is none; another type fails.
bool optional_text(const json& object, const char* key, std::optional<std::string>& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Unlike optional_text, a missing, null or non-string member fails.
bool required_text(const json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Both tokens are required and the refresh token may be absent. ExpiresIn must be an integer, and
// a negative signed value fails rather than wrapping: -5 yields nullopt, while 3600 gives
// expires_in 3600.
std::optional<AuthenticationResult> decode_result(const json& value) {
  if (!value.is_object()) return std::nullopt;
  AuthenticationResult result;
  if (!required_text(value, "AccessToken", result.access_token)) return std::nullopt;
  if (!required_text(value, "IdToken", result.id_token)) return std::nullopt;
  if (!optional_text(value, "RefreshToken", result.refresh_token)) return std::nullopt;
  auto expires = value.find("ExpiresIn");
  if (expires == value.end() || !expires->is_number_integer()) return std::nullopt;
  if (expires->is_number_unsigned()) {
    result.expires_in = expires->get<std::uint64_t>();
  } else if (expires->get<std::int64_t>() >= 0) {
    result.expires_in = static_cast<std::uint64_t>(expires->get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  return result;
}

// The unnamed pointer parameter carries only the reply type so that call can pick an overload; it
// is always passed as null.
std::optional<SessionReply> decode(const json& value, SessionReply*) {
  if (!value.is_object()) return std::nullopt;
  SessionReply reply;
  if (!optional_text(value, "Session", reply.session)) return std::nullopt;
  return reply;
}

std::optional<InitiateAuthReply> decode(const json& value, InitiateAuthReply*) {
  if (!value.is_object()) return std::nullopt;
  InitiateAuthReply reply;
  if (!optional_text(value, "ChallengeName", reply.challenge_name)) return std::nullopt;
  if (!optional_text(value, "Session", reply.session)) return std::nullopt;
  // An AuthenticationResult that is present but malformed fails the whole reply, while a missing
  // or null one leaves the field empty.
  if (auto it = value.find("AuthenticationResult"); it != value.end() && !it->is_null()) {
    reply.authentication_result = decode_result(*it);
    if (!reply.authentication_result) return std::nullopt;
  }
  return reply;
}

// Operations whose reply content is unused take the parsed value as is, so any JSON counts as
// success.
std::optional<json> decode(const json& value, json*) { return value; }

// The error name comes from the body's __type string, else from the x-amzn-ErrorType header, else
// from the status code.
CallError service_error(const Response& response) {
  json body = json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) body = nullptr;
  std::string raw;
  if (body.is_object() && body.contains("__type") && body["__type"].is_string()) {
    raw = body["__type"].get<std::string>();
  } else if (auto header = router_client::first_header(response.headers, "x-amzn-ErrorType");
             header && visible_ascii(*header)) {
    raw = std::string(*header);
  }
  std::string name = raw;
  // Strips a namespace before the last '#' and anything after ':'. For example,
  // 'svc.v1#UserNotFoundException:detail' becomes 'UserNotFoundException'; if nothing remains, a
  // 404 becomes 'Http404'.
  if (auto hash = name.rfind('#'); hash != std::string::npos) name = name.substr(hash + 1);
  if (auto colon = name.find(':'); colon != std::string::npos) name = name.substr(0, colon);
  if (name.empty()) name = "Http" + std::to_string(response.status);

  std::string message;
  // The lowercase message key wins over Message. The text only decides the sign-up-closed flag and
  // is not kept in the error.
  if (body.is_object()) {
    if (body.contains("message") && body["message"].is_string()) {
      message = body["message"].get<std::string>();
    } else if (body.contains("Message") && body["Message"].is_string()) {
      message = body["Message"].get<std::string>();
    }
  }
  return CallError::service(std::move(name), message.find("signup_closed") != std::string::npos);
}

}  // namespace

Tokens Tokens::from(const AuthenticationResult& result) {
  // A lifetime beyond ten years is taken as ten years, so that adding it to a clock reading
  // can never overflow; such a token does not go stale in practice either way.
  constexpr std::uint64_t kLongest = 10ull * 365 * 24 * 3600;
  // kLongest is 315,360,000 seconds; a smaller expires_in such as 3600 passes through unchanged.
  const auto seconds = std::min(result.expires_in, kLongest);
  return Tokens{result.access_token, result.id_token, result.refresh_token,
                std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds))};
}

std::string regional_endpoint(std::string_view region) {
  return "https://cognito-idp." + std::string(region) + ".amazonaws.com/";
}

Cognito::Cognito(std::string endpoint, std::string client_id, std::shared_ptr<const Http> http)
    : endpoint_(std::move(endpoint)), client_id_(std::move(client_id)), http_(std::move(http)) {}

template <class Reply>
std::expected<Reply, CallError> Cognito::call(std::string_view op, json body, std::stop_token stop) const {
  // ClientId is set here for every operation, overwriting any value the caller put in the body.
  body["ClientId"] = client_id_;
  Request request;
  request.method = "POST";
  request.url = endpoint_;
  request.headers = {Header{"Content-Type", std::string(kAmzJson)},
                     Header{"X-Amz-Target", std::string(kTargetPrefix) + std::string(op)}};
  request.body = core::compact_json(body);
  auto response = http_->send(request, stop);
  if (!response) return std::unexpected(CallError::network());
  // Any status outside 200 to 299 is classified by service_error from the body and headers.
  if (response->status < 200 || response->status > 299) return std::unexpected(service_error(*response));
  // An empty success body is parsed as an empty object, so operations with no reply still decode;
  // unparsable text becomes an unexpected error.
  json value = json::parse(response->body.empty() ? std::string("{}") : response->body, nullptr, false);
  if (value.is_discarded()) return std::unexpected(CallError::unexpected());
  auto decoded = decode(value, static_cast<Reply*>(nullptr));
  if (!decoded) return std::unexpected(CallError::unexpected());
  return std::move(*decoded);
}

// Only these three reply types are instantiated in this file, matching the three decode overloads
// above.
template std::expected<SessionReply, CallError> Cognito::call<SessionReply>(std::string_view, json,
                                                                            std::stop_token) const;
template std::expected<InitiateAuthReply, CallError> Cognito::call<InitiateAuthReply>(std::string_view, json,
                                                                                      std::stop_token) const;
template std::expected<json, CallError> Cognito::call<json>(std::string_view, json, std::stop_token) const;

std::expected<std::string, CallError> Cognito::start_email_otp(std::string_view email, std::stop_token stop) const {
  json body = {{"AuthFlow", "USER_AUTH"},
               {"AuthParameters", {{"USERNAME", std::string(email)}, {"PREFERRED_CHALLENGE", "EMAIL_OTP"}}}};
  auto reply = call<InitiateAuthReply>("InitiateAuth", std::move(body), stop);
  if (!reply) return std::unexpected(reply.error());
  // The service must answer with an EMAIL_OTP challenge and a session. Anything else, such as
  // tokens issued straight away, counts as an unexpected reply, and the session string is returned
  // to the caller.
  if (reply->challenge_name != "EMAIL_OTP" || !reply->session) return std::unexpected(CallError::unexpected());
  return std::move(*reply->session);
}

std::expected<void, CallError> Cognito::resend_confirmation_code(std::string_view email, std::stop_token stop) const {
  // The reply body is ignored; only success or failure matters.
  auto reply = call<json>("ResendConfirmationCode", {{"Username", std::string(email)}}, stop);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<void, CallError> Cognito::revoke(std::string_view refresh_token, std::stop_token stop) const {
  // RevokeToken is sent the refresh token, and any 2xx status with a JSON or empty body counts as
  // success.
  auto reply = call<json>("RevokeToken", {{"Token", std::string(refresh_token)}}, stop);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

}  // namespace bramble::account
