#pragma once
// The running-turns registry: each running turn's stop source by turn id. A cancel for a turn
// that has not registered yet is remembered, so the turn stops as soon as it registers.
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

namespace bramble::desktop {

class RunningTurns {
 public:
  static RunningTurns& process();

  // Registers a turn and gives its stop token (already stopped when a cancel came first).
  std::stop_token add(const std::string& turn_id);
  void remove(const std::string& turn_id);
  // Stops the turn, or remembers the request. Never fails.
  void cancel(std::string_view turn_id);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::stop_source> running_;
  std::set<std::string, std::less<>> early_cancels_;
};

}  // namespace bramble::desktop
