#pragma once
// Stand-ins for the singletons whose subsystems have not landed: they do the least that keeps
// the shell's behaviour true (no store opened, accounts off, no scheduled work, no browser).
#include <functional>
#include <memory>

#include "bramble/desktop/services.hpp"

namespace bramble::desktop::stand_in {

class Store final : public desktop::Store {};

class Accounts final : public desktop::Accounts {
 public:
  bool enabled() const override { return false; }
};

class Notifications final : public desktop::Notifications {
 public:
  void refresh_badge() override {}
};

class Reporter final : public desktop::Reporter {
 public:
  void start() override {}
};

// No saved tasks: the keep-running flag is clear unless TIDEMARK_STAND_IN_ACTIVE_SCHEDULE=1
// says that one has an active schedule (tests of the background start and the close use it).
class Scheduler final : public desktop::Scheduler {
 public:
  // At a background start without scheduled work the scheduler shows "main" after its first
  // pass; `show_main_window` is called for that (from this thread).
  static std::shared_ptr<Scheduler> start(bool background, const std::function<void()>& show_main_window);

  bool keep_running() const override { return keep_running_.load(); }
  std::optional<std::string> hold_for_update() override;
  void release_update_hold() override;

 private:
  std::atomic<bool> keep_running_{false};
  std::mutex mutex_;
  bool update_hold_ = false;
};

class BrowserManager final : public desktop::BrowserManager {
 public:
  static BrowserManager& process();
  void configure(const std::filesystem::path& profile_folder) override;
  void shutdown() override {}
  std::expected<void, std::string> control(std::string_view session_id,
                                           std::string_view action) override;

 private:
  std::mutex mutex_;
  std::filesystem::path profile_;
};

}  // namespace bramble::desktop::stand_in
