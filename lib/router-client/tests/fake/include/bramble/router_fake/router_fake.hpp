#pragma once
// A local stand-in for the account's router (cpp-httplib on 127.0.0.1, an ephemeral port). It
// checks every request as the router does (identification header, bearer header, body hash,
// JSON content type, a raw path without ":"), records it, and answers with scripted replies:
// event-stream bodies in chunks, refusals, bare statuses, pauses and replies cut off early.
#include "bramble/router_fake/event_stream.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace bramble::router_fake {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 200;
  FakeHeaders headers;
  std::vector<std::string> chunks;  // the body, written one chunk at a time
  bool cut_off = false;             // close the connection without ending the body
  bool with_request_id = true;      // add "x-tide-mark-request-id: req-<n>" unless set
  std::chrono::milliseconds delay_head{0};      // silence before the reply's head
  std::chrono::milliseconds delay_chunks{0};    // silence before each chunk
  std::chrono::milliseconds hold_open{0};       // silence after the last chunk

  // A 200 reply whose body is these frames, one chunk each.
  static Reply events(std::vector<std::string> frames);
  // A refusal: the error header (sent as given, blanks included) and an error body.
  static Reply refusal(int status, std::string code, std::string message);
  // A reply with this status, extra headers and a plain body.
  static Reply plain(int status, FakeHeaders headers = {}, std::string body = {});
};

struct Received {
  std::string method;
  std::string target;  // the raw request target, as sent
  FakeHeaders headers;
  std::string body;
  std::chrono::steady_clock::time_point at;
  std::vector<std::string> problems;  // checks the request failed
  std::string request_id;             // the id the fake answered with

  std::optional<std::string> header(std::string_view name) const;
  std::string token() const;  // the bearer token, or empty
};

class RouterFake {
 public:
  RouterFake();
  ~RouterFake();
  RouterFake(const RouterFake&) = delete;
  RouterFake& operator=(const RouterFake&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>"
  int port() const { return port_; }

  // The exact identification header the fake demands; unset, it only checks its form
  // "<version> <os>-<arch>".
  void expect_client(std::string value);

  void enqueue(Reply reply);             // answers the next request
  void always(Reply reply);              // answers every request once the queue is empty
  std::vector<Received> received() const;
  std::size_t count() const;
  std::vector<std::string> problems() const;  // of every request so far

 private:
  Reply next_reply(const std::string& problem);
  bool pause(std::chrono::milliseconds duration);  // false when the fake is shutting down

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable_any stopping_cv_;
  bool stopping_ = false;
  std::deque<Reply> queue_;
  std::optional<Reply> always_;
  std::optional<std::string> expected_client_;
  std::vector<Received> received_;
};

}  // namespace bramble::router_fake
