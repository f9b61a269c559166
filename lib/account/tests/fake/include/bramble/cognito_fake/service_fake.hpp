#pragma once
// A local stand-in for the account service (cpp-httplib on 127.0.0.1, an ephemeral port): it
// records every request with its raw target and headers and answers with scripted replies, in
// order, then with the "always" reply. With a token check installed, a request whose bearer
// token the check refuses gets 401 before any scripted reply is used.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <deque>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace bramble::cognito_fake {

struct ServiceReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
};

struct ServiceRequest {
  std::string method;
  std::string target;  // raw, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
  std::string token() const;  // the bearer token, or empty
};

class ServiceFake {
 public:
  ServiceFake();
  ~ServiceFake();
  ServiceFake(const ServiceFake&) = delete;
  ServiceFake& operator=(const ServiceFake&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>"
  void enqueue(ServiceReply reply);
  void always(ServiceReply reply);
  void check_tokens(std::function<bool(std::string_view)> accept);
  std::vector<ServiceRequest> received() const;
  std::size_t count() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::deque<ServiceReply> queue_;
  std::optional<ServiceReply> always_;
  std::function<bool(std::string_view)> accept_;
  std::vector<ServiceRequest> received_;
};

}  // namespace bramble::cognito_fake
