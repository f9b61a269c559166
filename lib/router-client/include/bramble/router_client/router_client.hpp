#pragma once
// The one way to the account's router: URL joining, the identification, bearer and body-hash
// headers, the request id, one resend after an "unauthenticated" refusal, and refusals turned
// into AccountBlocked (the account cannot work) or RouterRefusal (anything else).
#include "bramble/account_api/error_code.hpp"
#include "bramble/core/failure.hpp"
#include "bramble/core/model.hpp"
#include "bramble/router_client/http.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace bramble::router_client {

using account_api::ErrorCode;

// What the router client needs of the signed-in account. Implementations are shared between
// threads.
class RouterAccess {
 public:
  virtual ~RouterAccess() = default;
  // The router's base URL (the account service's).
  virtual std::string base_url() const = 0;
  // A bearer token valid now; the account refreshes it when needed. Its error is passed on
  // unchanged.
  virtual std::expected<std::string, core::Failure> access_token(std::stop_token stop) = 0;
  // The router answered "unauthenticated" to a request that carried `token`; `again` is true
  // when that token had been fetched for the resend.
  virtual void token_refused(const std::string& token, bool again, std::stop_token stop) = 0;
  // One of removed, suspended or limit_reached, for the account to update its state.
  virtual void account_code(ErrorCode code) = 0;
};

// A router refusal that is not about the account. Shown as
// "Tidemark's servers: <message> (<code>)".
struct RouterRefusal {
  ErrorCode code = ErrorCode::Unknown;
  std::string message;
  std::optional<std::string> request_id;

  std::string display() const;
  // A Failure with code "router_refusal", the display text as its message and this record as
  // its detail.
  core::Failure to_failure() const;
  bool operator==(const RouterRefusal&) const = default;
};

inline constexpr std::string_view kClientHeader = "x-tide-mark-client";
inline constexpr std::string_view kAuthorizationHeader = "X-Tide-Mark-Authorization";
inline constexpr std::string_view kBodyHashHeader = "x-amz-content-sha256";
inline constexpr std::string_view kErrorHeader = "x-tide-mark-error";
inline constexpr std::string_view kRequestIdHeader = "x-tide-mark-request-id";

// "<version> <os>-<arch>" of this build, for example "0.12.0 linux-x86_64".
const std::string& client_identity();

// Adds the identification header to a request being built.
HttpRequest& identify(HttpRequest& request);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string body_sha256(std::string_view bytes);

// The first header of that name with surrounding white space trimmed, when its value holds only
// tabs and visible ASCII; otherwise (absent, control or non-ASCII bytes) nothing.
std::optional<std::string_view> clean_header(const Headers& headers, std::string_view name);

// The router's request id of a reply: 1 to 64 letters, digits or "-", after trimming; a value
// with control or non-ASCII bytes counts as absent.
std::optional<std::string> request_id(const Headers& headers);

// The refusal code of a reply's error header, trimmed and read exactly; absent when there is
// no such header or its value holds control or non-ASCII bytes.
std::optional<ErrorCode> router_code(const Headers& headers);

// "Tidemark's servers returned an error (<status>)."
std::string fallback_message(std::uint16_t status);

// The error of a router call wanted while no account is signed in.
core::Failure signed_out();

// Reads a refused reply's body: its error body's message, or the fallback text of its status.
std::string refusal_message(HttpReply& reply, std::stop_token stop = {});

// A failure of the HTTP exchange itself, with the HttpError as its detail (code "network",
// "timeout" or "cancelled").
core::Failure transport_failure(HttpError error);

class RouterClient {
 public:
  explicit RouterClient(std::shared_ptr<RouterAccess> access);

  // The base URL without its trailing "/" characters, then `path` unchanged.
  std::string url(std::string_view path) const;
  // The base URL's host, or empty when it is not a URL or has no host.
  std::string host() const;

  // The error for a refusal: AccountBlocked for the account codes (removed, suspended and
  // limit_reached also go to the account) and "unauthenticated", RouterRefusal for the rest.
  core::Failure refusal(ErrorCode code, std::string message, std::optional<std::string> request_id) const;

  // POSTs `body` to the router. Returns the reply whatever its status when it carries no error
  // header; otherwise the refusal's error. An "unauthenticated" refusal is answered once with a
  // fresh token. A failed exchange gives transport_failure (Failure::find<HttpError>).
  std::expected<HttpReply, core::Failure> post(const HttpClient& client, std::string_view path, std::string body,
                                               std::string_view content_type, std::stop_token stop = {}) const;

  const std::shared_ptr<RouterAccess>& access() const { return access_; }

 private:
  std::shared_ptr<RouterAccess> access_;
};

}  // namespace bramble::router_client
