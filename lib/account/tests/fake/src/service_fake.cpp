/*
 * Runs a loopback HTTP server for the account service that records each GET, POST, PATCH and
 * DELETE with its raw target, headers and body. All of these are answered under one mutex, in this
 * order: 401 if an installed token check refuses the bearer, then the next queued reply, then the
 * standing reply, and otherwise a 500. Tests script replies with enqueue() or always() before
 * calling, and inspect received() afterwards.
 */
#include "bramble/cognito_fake/service_fake.hpp"

#include <httplib.h>

#include <algorithm>

namespace bramble::cognito_fake {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// Names are compared case-insensitively, and the first matching header wins.
std::optional<std::string> ServiceRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return std::nullopt;
}

// The prefix match is case-sensitive; the 7 stripped characters are "Bearer ".
std::string ServiceRequest::token() const {
  auto value = header("X-Tide-Mark-Authorization");
  if (!value || !value->starts_with("Bearer ")) return {};
  return value->substr(7);
}

ServiceFake::ServiceFake() : server_(std::make_unique<httplib::Server>()) {
  auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    ServiceRequest record{request.method, request.target, {}, request.body};
    for (const auto& [key, value] : request.headers) record.headers.emplace_back(key, value);
    ServiceReply reply;
    {
      std::lock_guard lock(mutex_);
      // Every request is recorded before the reply is chosen, so refused requests also count.
      received_.push_back(record);
      // A refused token does not consume a queued reply, so the resend after renewal still gets
      // it.
      if (accept_ && !accept_(record.token())) {
        reply = ServiceReply{401, {}, R"({"error":{"code":"unauthenticated","message":"Sign in again."}})"};
      } else if (!queue_.empty()) {
        reply = std::move(queue_.front());
        queue_.pop_front();
      } else if (always_) {
        reply = *always_;
      } else {
        reply = ServiceReply{500, {}, R"({"error":{"code":"internal","message":"service fake: no reply"}})"};
      }
    }
    response.status = reply.status;
    for (const auto& [key, value] : reply.headers) response.set_header(key, value);
    // An empty body sets no content, so a reply such as 204 carries no body or content type.
    if (!reply.body.empty()) response.set_content(reply.body, reply.content_type);
  };
  // Only these four methods are routed; other methods never reach the handler and are not
  // recorded.
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ServiceFake::~ServiceFake() {
  server_->stop();
  thread_.join();
}

std::string ServiceFake::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ServiceFake::enqueue(ServiceReply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}
void ServiceFake::always(ServiceReply reply) {
  std::lock_guard lock(mutex_);
  always_ = std::move(reply);
}
void ServiceFake::check_tokens(std::function<bool(std::string_view)> accept) {
  std::lock_guard lock(mutex_);
  accept_ = std::move(accept);
}
std::vector<ServiceRequest> ServiceFake::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}
std::size_t ServiceFake::count() const {
  std::lock_guard lock(mutex_);
  return received_.size();
}

}  // namespace bramble::cognito_fake
