/*
 * A registry, under one mutex, of HTML dashboard pages keyed by token and of pending layout checks
 * keyed by id. wait_for_check hands out a future that check_done fulfils once with the measured
 * widths. answer_dashboard_request turns a token into the HTML response, or into a closed notice.
 */
#include "bramble/desktop/dashboards.hpp"

namespace bramble::desktop {

// Adding a page under an existing token replaces the old page.
void Dashboards::add_page(std::string token, DashboardPage page) {
  std::lock_guard lock(mutex_);
  pages_.insert_or_assign(std::move(token), std::move(page));
}

// Returns a copy, so the caller keeps the page even if it is removed meanwhile.
std::optional<DashboardPage> Dashboards::page(std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto found = pages_.find(token);
  if (found == pages_.end()) return std::nullopt;
  return found->second;
}

void Dashboards::remove(std::string_view token) {
  std::lock_guard lock(mutex_);
  if (auto found = pages_.find(token); found != pages_.end()) pages_.erase(found);
}

// Registering an id again replaces the old promise. Destroying it leaves the earlier future with a
// broken_promise error.
std::future<nlohmann::json> Dashboards::wait_for_check(std::string id) {
  std::lock_guard lock(mutex_);
  std::promise<nlohmann::json> promise;
  auto future = promise.get_future();
  checks_.insert_or_assign(std::move(id), std::move(promise));
  return future;
}

// Each id can finish once; the entry is erased, so a second call with the same id returns the
// error.
std::expected<void, std::string> Dashboards::check_done(std::string_view id, nlohmann::json widths) {
  std::lock_guard lock(mutex_);
  auto found = checks_.find(id);
  if (found == checks_.end()) return std::unexpected("That layout check is no longer waiting");
  // A waiting side that gave up has dropped its future; the value is simply not read.
  found->second.set_value(std::move(widths));
  checks_.erase(found);
  return {};
}

// An unknown token gets a plain-text notice and none of the security headers.
SchemeAnswer answer_dashboard_request(const Dashboards& dashboards, std::string_view token) {
  SchemeAnswer answer;
  if (auto page = dashboards.page(token)) {
    answer.content_type = "text/html; charset=utf-8";
    answer.body = page->html;
    answer.headers = {{"Cache-Control", "no-store"},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Referrer-Policy", "no-referrer"},
                      {"Content-Security-Policy", page->content_security_policy}};
  } else {
    answer.content_type = "text/plain; charset=utf-8";
    answer.body = "This dashboard preview has closed.";
  }
  return answer;
}

}  // namespace bramble::desktop
