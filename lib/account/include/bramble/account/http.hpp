#pragma once
// The account's HTTP calls, for Cognito and the account service, on the program's HTTP client:
// any method, one overall time-out per request (connecting, sending and reading the whole reply
// together), the whole reply read into memory, connections kept for reuse, redirects never
// followed, http and https only. One client is shared by every concurrent call.
#include "bramble/router_client/http.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace bramble::account {

using router_client::Header;
using router_client::Headers;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // none: no body is sent
};

struct Response {
  std::uint16_t status = 0;
  Headers headers;
  std::string body;
};

enum class SendFailure : std::uint8_t {
  NotSent,          // no connection, TLS, the time-out, a bad URL, a body that broke off
  UndecodableBody,  // a reply body arrived but its encoding cannot be decoded
};

class Http {
 public:
  explicit Http(std::chrono::milliseconds overall_timeout = std::chrono::seconds(30));
  std::expected<Response, SendFailure> send(const Request& request, std::stop_token stop = {}) const;
  std::chrono::milliseconds timeout() const { return client_.settings().overall_timeout; }

 private:
  router_client::HttpClient client_;
};

}  // namespace bramble::account
