#pragma once
// The program's HTTP client, on libcurl, for router calls and the account's calls alike. One
// client is shared by every concurrent call and pools its connections; each exchange is driven
// by the thread that reads it, so a reply body streams chunk by chunk as the consumer asks for
// it, and a stop request ends a wait at once. Redirects are never followed; http and https only.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace bramble::router_client {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first header of that name (compared ignoring ASCII case), or nothing.
std::optional<std::string_view> first_header(const Headers& headers, std::string_view name);

struct HttpSettings {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::seconds keepalive_idle{30};
  std::chrono::seconds keepalive_interval{10};
  // The longest silence allowed, both while waiting for a reply's head and between two body
  // chunks.
  std::chrono::milliseconds read_timeout{300'000};
  // The limit on a whole exchange: connecting, sending and reading the entire reply together.
  // Zero: none, so a reply may stream as long as data keeps coming.
  std::chrono::milliseconds overall_timeout{0};
};

enum class HttpErrorKind : std::uint8_t {
  Connect,    // the connection could not be made (its time-out included)
  Timeout,    // connected, but nothing arrived within the read time-out
  Send,       // the request failed after connecting, before the reply's head arrived
  Other,      // any other failure (a bad URL, a body that broke off, ...)
  Cancelled,  // the caller's stop token asked the exchange to end
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Other;
  std::string message;              // what failed; never holds the URL
  std::vector<std::string> causes;  // underlying texts, outermost first
  bool undecodable_body = false;    // a body arrived but its content encoding cannot be decoded

  // The message and its causes joined by ": ".
  std::string text() const;
};

struct HttpRequest {
  std::string url;
  Headers headers;
  std::string body;
  std::string method = "POST";
  // Whether `body` goes out, even when empty; a GET never sends one, a POST always does.
  bool has_body = true;
};

class HttpReply {
 public:
  struct Exchange;
  explicit HttpReply(std::unique_ptr<Exchange> exchange);
  HttpReply(HttpReply&&) noexcept;
  HttpReply& operator=(HttpReply&&) noexcept;
  ~HttpReply();  // Drops the rest of the body and the connection with it.

  std::uint16_t status() const;
  const Headers& headers() const;

  // The next piece of the body; nothing once it has ended.
  std::expected<std::optional<std::string>, HttpError> next_chunk(std::stop_token stop = {});

  // Reads the rest of the body and throws it away, until it ends or fails, for at most
  // `limit`; a finished reply is drained so that its connection can be kept.
  void drain(std::chrono::nanoseconds limit);

  // The whole rest of the body.
  std::expected<std::string, HttpError> read_all(std::stop_token stop = {});

 private:
  std::unique_ptr<Exchange> exchange_;
};

class HttpClient {
 public:
  explicit HttpClient(HttpSettings settings = {});

  const HttpSettings& settings() const;

  // Sends the request and waits for the reply's head (any status).
  std::expected<HttpReply, HttpError> send(HttpRequest request, std::stop_token stop = {}) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace bramble::router_client
