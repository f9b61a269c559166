/*
 * Holds process-wide singletons and small placeholder services: failure counters keyed by code, a
 * scheduler that never runs anything, and a browser manager that only checks its input. The
 * counters and the manager are static locals shared by the whole process, and each guards its
 * state with its own mutex. The scheduler is built per call and reads one environment variable at
 * start.
 */
#include "bramble/desktop/stand_ins.hpp"

#include <cctype>
#include <cstdlib>
#include "bramble/desktop/text_format.hpp"

namespace bramble::desktop {

FailureCounters& FailureCounters::process() {
  static FailureCounters counters;
  return counters;
}

// The first count of a code stores 1, and later counts add one to it.
void FailureCounters::count(std::string_view code) {
  std::lock_guard lock(mutex_);
  auto found = counts_.find(code);
  if (found == counts_.end()) {
    counts_.emplace(std::string(code), 1);
  } else {
    ++found->second;
  }
}

BrowserManager& browser_manager() { return stand_in::BrowserManager::process(); }

// Copies the counts under the lock, so the caller gets a map that later counts don't change.
std::map<std::string, std::uint64_t> FailureCounters::snapshot() const {
  std::lock_guard lock(mutex_);
  return {counts_.begin(), counts_.end()};
}

}  // namespace bramble::desktop

namespace bramble::desktop::stand_in {
namespace {

// The browser pane names chats by UUID text; the hyphenated form is what the front end sends.
std::expected<void, std::string> check_uuid(std::string_view text) {
  // Accepts only the 8-4-4-12 hyphenated form; for example, a 32-digit form with no hyphens fails
  // here on length 32.
  if (text.size() != 36) {
    return std::unexpected(format_text("invalid length: expected 36 characters, found {}", text.size()));
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    bool ok = hyphen_place ? c == '-' : std::isxdigit(static_cast<unsigned char>(c)) != 0;
    if (!ok) {
      // Reports the position counting from 1, so a bad first character says "at 1".
      return std::unexpected(format_text("invalid character: found `{}` at {}", c, i + 1));
    }
  }
  return {};
}

}  // namespace

std::shared_ptr<Scheduler> Scheduler::start(bool background,
                                            const std::function<void()>& show_main_window) {
  auto scheduler = std::make_shared<Scheduler>();
  const char* active = std::getenv("TIDEMARK_STAND_IN_ACTIVE_SCHEDULE");
  // keep_running_ is set only when the variable is exactly "1".
  scheduler->keep_running_ = active != nullptr && std::string_view(active) == "1";
  // A background start that doesn't keep running shows the main window rather than staying hidden.
  if (background && !scheduler->keep_running_) show_main_window();
  return scheduler;
}

std::optional<std::string> Scheduler::hold_for_update() {
  std::lock_guard lock(mutex_);
  // The hold is recorded, and nothing ever reports a run in progress.
  update_hold_ = true;  // no run is ever going
  return std::nullopt;
}

void Scheduler::release_update_hold() {
  std::lock_guard lock(mutex_);
  update_hold_ = false;
}

BrowserManager& BrowserManager::process() {
  static BrowserManager manager;
  return manager;
}

void BrowserManager::configure(const std::filesystem::path& profile_folder) {
  std::lock_guard lock(mutex_);
  profile_ = profile_folder;
}

std::expected<void, std::string> BrowserManager::control(std::string_view session_id,
                                                         std::string_view action) {
  // The UUID is checked before the action, so a bad id hides a bad action.
  if (auto id = check_uuid(session_id); !id) return id;
  if (action != "take_over" && action != "hand_back") {
    return std::unexpected(format_text("unknown browser action {}", action));
  }
  return {};  // no chat has a browser yet: nothing to take over or hand back
}

}  // namespace bramble::desktop::stand_in
