/*
 * Helpers for reading the router's reply headers, plus RouterClient, which posts to the router.
 * post computes the URL and body hash once, then sends at most twice, each time with a newly
 * fetched token. A reply without an error header is returned whatever its status. An
 * "unauthenticated" refusal is reported to the account and resent once. Any other refusal reads
 * the body for a message, and refusal turns it into AccountBlocked or RouterRefusal. The header
 * readers all go through clean_header, which rejects control and non-ASCII bytes before trimming.
 */
#include "bramble/router_client/router_client.hpp"

#include "bramble/core/sha256.hpp"

#include <curl/curl.h>

namespace bramble::router_client {
namespace {

// Tab or visible ASCII only; anything else makes a header count as absent.
bool visible_ascii(std::string_view value) {
  // An empty value passes; space (32) and tab are allowed, while DEL (127) and bytes above it are
  // rejected.
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return false;
  }
  return true;
}

// Unlike the HTTP client's trimming, this strips form feed and vertical tab too, from both ends.
std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Connect, Send and Other failures all map to "network".
std::string_view transport_code(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Timeout:
      return "timeout";
    case HttpErrorKind::Cancelled:
      return "cancelled";
    default:
      return "network";
  }
}

}  // namespace

std::string RouterRefusal::display() const {
  return "Tidemark's servers: " + message + " (" + std::string(account_api::to_string(code)) + ")";
}

core::Failure RouterRefusal::to_failure() const { return core::Failure::of("router_refusal", display(), *this); }

HttpRequest& identify(HttpRequest& request) {
  request.headers.push_back(Header{std::string(kClientHeader), client_identity()});
  return request;
}

std::string body_sha256(std::string_view bytes) { return core::sha256_hex(bytes); }

// Only the first header of that name is examined; a later clean duplicate is not consulted. Bytes
// are checked before trimming, so a control byte anywhere in the value makes it absent.
std::optional<std::string_view> clean_header(const Headers& headers, std::string_view name) {
  const auto value = first_header(headers, name);
  if (!value || !visible_ascii(*value)) return std::nullopt;
  return trim(*value);
}

// "  abc-123 " gives "abc-123", while "abc_123" or a 65-character value gives nothing.
std::optional<std::string> request_id(const Headers& headers) {
  const auto value = clean_header(headers, kRequestIdHeader);
  if (!value) return std::nullopt;
  const auto id = *value;
  if (id.empty() || id.size() > 64) return std::nullopt;
  for (char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!allowed) return std::nullopt;
  }
  return std::string(id);
}

std::optional<ErrorCode> router_code(const Headers& headers) {
  const auto value = clean_header(headers, kErrorHeader);
  if (!value) return std::nullopt;
  return account_api::parse_error_code(*value);
}

std::string fallback_message(std::uint16_t status) { return account_api::fallback_message(status); }

core::Failure signed_out() {
  return core::AccountBlocked{"unauthenticated", "Sign in to Tidemark to chat.", std::nullopt}.to_failure();
}

// A failed body read gives empty text to the parser; a body that does not parse falls back to the
// status text. Either way the reply's body is consumed.
std::string refusal_message(HttpReply& reply, std::stop_token stop) {
  auto body = reply.read_all(stop);
  auto parsed = account_api::read_error_body(body ? std::string_view(*body) : std::string_view());
  if (parsed) return std::move(parsed->error.message);
  return fallback_message(reply.status());
}

// The text is built before `error` is moved into the detail.
core::Failure transport_failure(HttpError error) {
  std::string text = error.text();
  return core::Failure::of(std::string(transport_code(error.kind)), std::move(text), std::move(error));
}

RouterClient::RouterClient(std::shared_ptr<RouterAccess> access) : access_(std::move(access)) {}

std::string RouterClient::url(std::string_view path) const {
  std::string base = access_->base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += path;
  return base;
}

std::string RouterClient::host() const {
  CURLU* handle = curl_url();
  if (!handle) return {};
  std::string host;
  const std::string base = access_->base_url();
  if (curl_url_set(handle, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) host = part;
    curl_free(part);
  }
  curl_url_cleanup(handle);
  return host;
}

// The three account codes notify the account, then fall through to share the AccountBlocked path
// with "unauthenticated", which does not call account_code.
core::Failure RouterClient::refusal(ErrorCode code, std::string message, std::optional<std::string> id) const {
  switch (code) {
    case ErrorCode::Removed:
    case ErrorCode::Suspended:
    case ErrorCode::LimitReached:
      access_->account_code(code);
      [[fallthrough]];
    case ErrorCode::Unauthenticated:
      return core::AccountBlocked{std::string(account_api::to_string(code)), std::move(message), std::move(id)}
          .to_failure();
    default:
      return RouterRefusal{code, std::move(message), std::move(id)}.to_failure();
  }
}

std::expected<HttpReply, core::Failure> RouterClient::post(const HttpClient& client, std::string_view path,
                                                           std::string body, std::string_view content_type,
                                                           std::stop_token stop) const {
  // Both are computed once and reused for the resend, since the body does not change between
  // attempts.
  const std::string target = url(path);
  const std::string hash = body_sha256(body);
  for (int send = 0; send < 2; ++send) {
    // The token is fetched each round, so after token_refused the second round can get a fresh
    // one; its error is returned unchanged.
    auto token = access_->access_token(stop);
    if (!token) return std::unexpected(std::move(token.error()));

    HttpRequest request;
    request.url = target;
    identify(request);
    request.headers.push_back(Header{std::string(kAuthorizationHeader), "Bearer " + *token});
    request.headers.push_back(Header{std::string(kBodyHashHeader), hash});
    request.headers.push_back(Header{"Content-Type", std::string(content_type)});
    request.body = body;  // a copy, so that the body survives for the resend

    auto reply = client.send(std::move(request), stop);
    if (!reply) return std::unexpected(transport_failure(std::move(reply.error())));

    const auto code = router_code(reply->headers());
    // With no readable error header, the reply is returned whatever its status.
    if (!code) return std::move(*reply);
    // On the first refusal the account is told with `again` false and the loop resends, dropping
    // the refused reply. On the second refusal it is told with `again` true, and the code then
    // falls through to become an AccountBlocked failure.
    if (*code == ErrorCode::Unauthenticated) {
      access_->token_refused(*token, send == 1, stop);
      if (send == 0) continue;
    }
    // The id comes from the headers, and the message read next consumes the body.
    auto id = request_id(reply->headers());
    auto message = refusal_message(*reply, stop);
    return std::unexpected(refusal(*code, std::move(message), std::move(id)));
  }
  return std::unexpected(core::Failure("internal", "the router request was not sent"));  // not reached
}

}  // namespace bramble::router_client
