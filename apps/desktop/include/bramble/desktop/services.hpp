#pragma once
// The managed singletons that commands and background work reach through the application:
// small interfaces whose subsystems fill them in as they land. Until then the stand-ins of
// stand_ins.hpp answer. Each guards its own state; all are shared between threads.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace bramble::desktop {

// The turn resources in the application's resource folder. Joins names only.
struct Resources {
  std::filesystem::path skills;
  std::filesystem::path wasm_exec;
  static Resources in_dir(const std::filesystem::path& folder) {
    return {folder / "skills", folder / "wasm-exec"};
  }
};

// The slot of the encrypted application database; nothing is opened at set-up.
class Store {
 public:
  virtual ~Store() = default;
};

// The account client, or none when accounts are off in this build.
class Accounts {
 public:
  virtual ~Accounts() = default;
  virtual bool enabled() const = 0;
};

// The registry of shown notifications and the dock badge (no dock on Linux).
class Notifications {
 public:
  virtual ~Notifications() = default;
  virtual void refresh_badge() = 0;
};

// The error-report uploader.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual void start() = 0;
};

// The scheduler, as the shell sees it.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Set while some saved task has an active schedule: closing "main" then only hides it.
  virtual bool keep_running() const = 0;
  // Sets the update hold and gives none, or gives the name of the run that is going.
  virtual std::optional<std::string> hold_for_update() = 0;
  virtual void release_update_hold() = 0;
};

// The process-wide controller of the browser the agent drives.
class BrowserManager {
 public:
  virtual ~BrowserManager() = default;
  virtual void configure(const std::filesystem::path& profile_folder) = 0;
  // Closes a running browser (at most 2 seconds for its reply), then kills it. Never fails.
  virtual void shutdown() = 0;
  // The browser pane's "take_over" / "hand_back" for a chat; an error is a sentence.
  virtual std::expected<void, std::string> control(std::string_view session_id,
                                                   std::string_view action) = 0;
};

// The process-wide browser manager.
BrowserManager& browser_manager();

// The failure counters of the error reporter, one set per process.
class FailureCounters {
 public:
  static FailureCounters& process();
  void count(std::string_view code);
  std::map<std::string, std::uint64_t> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::uint64_t, std::less<>> counts_;
};

}  // namespace bramble::desktop
