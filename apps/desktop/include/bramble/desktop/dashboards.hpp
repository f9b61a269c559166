#pragma once
// The registry of live dashboard preview pages (by token) and of layout checks that wait for
// the front end's width report (by check id), under one lock.
#include <expected>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace bramble::desktop {

struct DashboardPage {
  std::string html;
  std::string content_security_policy;
};

class Dashboards {
 public:
  void add_page(std::string token, DashboardPage page);
  std::optional<DashboardPage> page(std::string_view token) const;
  // Removes that preview; nothing happens for an unknown token.
  void remove(std::string_view token);

  // A layout check waiting for its widths.
  std::future<nlohmann::json> wait_for_check(std::string id);
  // Hands the widths to the check waiting under `id`; the sentence when none waits.
  std::expected<void, std::string> check_done(std::string_view id, nlohmann::json widths);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, DashboardPage, std::less<>> pages_;
  std::map<std::string, std::promise<nlohmann::json>, std::less<>> checks_;
};

// The answer of the dashboard scheme for one request.
struct SchemeAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::map<std::string, std::string> headers;
};
SchemeAnswer answer_dashboard_request(const Dashboards& dashboards, std::string_view token);

}  // namespace bramble::desktop
