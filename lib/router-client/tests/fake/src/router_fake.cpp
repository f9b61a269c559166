/*
 * Runs an httplib server on a background thread that takes every POST and records it together with
 * the checks it failed. It then picks a reply: a 400 refusal if any check failed, otherwise the
 * next queued reply, then the standing reply, and finally a 500. That reply is streamed through a
 * chunked content provider with its scripted pauses. All shared state sits under one mutex, and
 * the destructor raises a stopping flag that wakes every pause, so shutdown never waits out a
 * delay.
 */
#include "bramble/router_fake/router_fake.hpp"

#include <httplib.h>
#include <openssl/evp.h>

#include <regex>

namespace bramble::router_fake {
namespace {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // Each byte becomes its high nibble then its low nibble in lower-case hex, giving 64
    // characters for SHA-256.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

Reply Reply::events(std::vector<std::string> frames) {
  Reply reply;
  reply.headers = {{"Content-Type", "application/vnd.amazon.eventstream"}};
  reply.chunks = std::move(frames);
  return reply;
}

Reply Reply::refusal(int status, std::string code, std::string message) {
  Reply reply;
  reply.status = status;
  nlohmann::json body = {{"error", {{"code", code}, {"message", message}}}};
  // The code goes into the header untrimmed, so tests can send blanks around it.
  reply.headers = {{"x-tide-mark-error", std::move(code)}, {"Content-Type", "application/json"}};
  reply.chunks = {body.dump()};
  return reply;
}

Reply Reply::plain(int status, FakeHeaders headers, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers = std::move(headers);
  // An empty body leaves no chunks at all, rather than one empty chunk.
  if (!body.empty()) reply.chunks = {std::move(body)};
  return reply;
}

std::optional<std::string> Received::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Names compare without regard to case, and the first matching header wins.
    if (lower(key) == lower(std::string(name))) return value;
  }
  return std::nullopt;
}

std::string Received::token() const {
  auto value = header("X-Tide-Mark-Authorization");
  if (!value || !value->starts_with("Bearer ")) return {};
  return value->substr(7);
}

RouterFake::RouterFake() : server_(std::make_unique<httplib::Server>()) {
  // Only POST requests are routed, and the pattern matches every path.
  server_->Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
    Received record;
    record.method = request.method;
    record.target = request.target;
    for (const auto& [key, value] : request.headers) record.headers.emplace_back(key, value);
    record.body = request.body;
    record.at = std::chrono::steady_clock::now();

    auto& problems = record.problems;
    const auto client = record.header("x-tide-mark-client");
    static const std::regex kClientForm(R"(\d+\.\d+\.\d+ [a-z]+-[a-z0-9_]+)");
    std::optional<std::string> expected;
    {
      std::lock_guard lock(mutex_);
      expected = expected_client_;
    }
    if (!client) {
      problems.push_back("no x-tide-mark-client header");
    } else if (expected ? *client != *expected : !std::regex_match(*client, kClientForm)) {
      problems.push_back("unexpected x-tide-mark-client \"" + *client + "\"");
    }
    const auto bearer = record.header("X-Tide-Mark-Authorization");
    // A header of just "Bearer " (length 7) counts as no token.
    if (!bearer || !bearer->starts_with("Bearer ") || bearer->size() == 7) {
      problems.push_back("no bearer token");
    }
    const auto hash = record.header("x-amz-content-sha256");
    // The hash must be lower-case hex of SHA-256 over the body exactly as received.
    if (!hash || *hash != sha256_hex(record.body)) problems.push_back("x-amz-content-sha256 does not match the body");
    if (record.header("Content-Type") != std::optional<std::string>("application/json")) {
      problems.push_back("the content type is not application/json");
    }
    if (!record.target.starts_with("/v1/") || record.target.find(':') != std::string::npos) {
      problems.push_back("unexpected request target " + record.target);
    }

    std::string problem;
    for (const auto& p : problems) problem += (problem.empty() ? "" : "; ") + p;
    // A failing request gets the 400 without taking a scripted reply, so the queue stays as the
    // test set it.
    Reply reply = next_reply(problem);
    std::string request_id;
    {
      std::lock_guard lock(mutex_);
      // Ids count requests in arrival order, starting at "req-1". The record is stored before any
      // delay, so count() already sees a request that is still being paused on.
      request_id = "req-" + std::to_string(received_.size() + 1);
      record.request_id = reply.with_request_id ? request_id : "";
      received_.push_back(record);
    }

    // During shutdown the handler returns without filling in the response.
    if (!pause(reply.delay_head)) return;
    response.status = reply.status;
    bool has_id = false;
    std::string content_type = "application/octet-stream";
    for (const auto& [key, value] : reply.headers) {
      if (lower(key) == "content-type") {
        // The content type is not set as a header because the chunked provider takes it
        // separately; replies without one go out as application/octet-stream.
        content_type = value;
        continue;
      }
      if (lower(key) == "x-tide-mark-request-id") has_id = true;
      response.set_header(key, value);
    }
    // A scripted x-tide-mark-request-id header replaces the generated one.
    if (reply.with_request_id && !has_id) response.set_header("x-tide-mark-request-id", request_id);
    // Held by a shared_ptr so the copyable provider lambda keeps the reply alive after the handler
    // returns.
    auto shared = std::make_shared<Reply>(std::move(reply));
    response.set_chunked_content_provider(content_type, [this, shared](std::size_t, httplib::DataSink& sink) {
      for (const auto& chunk : shared->chunks) {
        if (!pause(shared->delay_chunks)) return false;
        if (chunk.empty()) continue;  // an empty chunk would end a chunked body
        if (!sink.write(chunk.data(), chunk.size())) return false;
      }
      // Returning false without done() drops the connection before the terminating chunk, so the
      // client sees a truncated body.
      if (shared->cut_off) return false;
      if (!pause(shared->hold_open)) return false;
      sink.done();
      return true;
    });
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  // bind_to_any_port has already fixed an ephemeral port, so base_url() is usable before the
  // accept loop starts.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

RouterFake::~RouterFake() {
  {
    std::lock_guard lock(mutex_);
    // The flag is set under the lock before notifying, so no pause can miss the wake-up.
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_->stop();
  thread_.join();
}

std::string RouterFake::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RouterFake::expect_client(std::string value) {
  std::lock_guard lock(mutex_);
  expected_client_ = std::move(value);
}

void RouterFake::enqueue(Reply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}

void RouterFake::always(Reply reply) {
  std::lock_guard lock(mutex_);
  always_ = std::move(reply);
}

std::vector<Received> RouterFake::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::size_t RouterFake::count() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

std::vector<std::string> RouterFake::problems() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> all;
  for (const auto& r : received_) all.insert(all.end(), r.problems.begin(), r.problems.end());
  return all;
}

Reply RouterFake::next_reply(const std::string& problem) {
  std::lock_guard lock(mutex_);
  if (!problem.empty()) return Reply::refusal(400, "bad_request", "router fake: " + problem);
  if (!queue_.empty()) {
    Reply reply = std::move(queue_.front());
    queue_.pop_front();
    return reply;
  }
  // The standing reply is copied, so it can answer any number of requests.
  if (always_) return *always_;
  return Reply::refusal(500, "internal", "router fake: no reply was scripted");
}

bool RouterFake::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  if (duration.count() > 0) {
    // The predicate ends the wait early once stopping_ is set; a zero duration skips the wait but
    // still reports shutdown.
    stopping_cv_.wait_for(lock, duration, [this] { return stopping_; });
  }
  return !stopping_;
}

}  // namespace bramble::router_fake
