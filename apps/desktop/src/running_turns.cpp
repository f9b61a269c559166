/*
 * Keeps one stop source per running turn id in a process-wide registry, under one mutex. A cancel
 * that arrives before add is remembered, so the turn starts already stopped.
 */
#include "bramble/desktop/running_turns.hpp"

namespace bramble::desktop {

RunningTurns& RunningTurns::process() {
  static RunningTurns registry;
  return registry;
}

std::stop_token RunningTurns::add(const std::string& turn_id) {
  std::lock_guard lock(mutex_);
  // operator[] creates a fresh stop source for a new id, and a second add of the same id gets the
  // existing source's token.
  auto& source = running_[turn_id];
  if (auto early = early_cancels_.find(turn_id); early != early_cancels_.end()) {
    early_cancels_.erase(early);
    source.request_stop();
  }
  return source.get_token();
}

void RunningTurns::remove(const std::string& turn_id) {
  std::lock_guard lock(mutex_);
  running_.erase(turn_id);
}

void RunningTurns::cancel(std::string_view turn_id) {
  std::lock_guard lock(mutex_);
  if (auto found = running_.find(std::string(turn_id)); found != running_.end()) {
    found->second.request_stop();
  } else {
    // An unknown id is kept until add sees it, so a cancel that beats its turn's start is not
    // lost.
    early_cancels_.emplace(turn_id);
  }
}

}  // namespace bramble::desktop
