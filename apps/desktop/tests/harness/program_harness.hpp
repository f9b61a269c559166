#pragma once
// Drives the real `tidemark` program for end-to-end tests: a fresh HOME and XDG folders, the
// program started by WebKitWebDriver (WebKitGTK's WebDriver) with automation allowed, scripts run
// in its page, `invoke` called there, screenshots, and a clean stop. Needs a display and a
// session bus (run the test under `dbus-run-session -- xvfb-run -a`).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace bramble::desktop::testing {

// A temporary home for one test, removed with the object.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path data_home() const { return root_ / "data"; }
  std::filesystem::path config_home() const { return root_ / "config"; }
  std::filesystem::path cache_home() const { return root_ / "cache"; }
  // "Bramble Desk" in the data folder, and its "logs" folder.
  std::filesystem::path app_data() const { return data_home() / "Bramble Desk"; }
  std::filesystem::path logs() const { return app_data() / "logs"; }
  // The lines of "app.log", parsed (empty when there is none).
  std::vector<nlohmann::json> log_lines() const;

  // This process's environment with HOME, the XDG folders and `extra` set.
  std::vector<std::string> environment(const std::map<std::string, std::string>& extra = {}) const;

 private:
  std::filesystem::path root_;
};

struct Launch {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // Wait until the page has booted (window.tidemarkReady) before `start` returns.
  bool wait_for_page = true;
};

// The program under test: $TIDEMARK_PROGRAM, else the build's own.
std::filesystem::path program_path();

// Runs the program without WebDriver (a second launch, for example) and waits for it.
struct Exit {
  bool exited = false;  // false: still running at the deadline (it was killed)
  int status = -1;      // exit status when it exited normally
};
Exit run_program(const Sandbox& sandbox, const Launch& launch, std::chrono::milliseconds timeout);

// What `invoke` gave in the page: the reply or the rejection, and its JSON.stringify text.
struct Invoked {
  bool ok = false;
  nlohmann::json value;
  std::string text;
};

// One running program in one WebDriver session.
class Program {
 public:
  static std::expected<std::unique_ptr<Program>, std::string> start(const Sandbox& sandbox,
                                                                    const Launch& launch = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Runs a script body in the current frame ("return ..." gives the value).
  std::expected<nlohmann::json, std::string> execute(std::string_view script,
                                                     const nlohmann::json& args = nlohmann::json::array());
  // Runs a script body whose last argument is the callback that ends it.
  std::expected<nlohmann::json, std::string> execute_async(
      std::string_view script, const nlohmann::json& args = nlohmann::json::array());
  // Calls window.__TIDEMARK__.invoke(command, args) in the page.
  std::expected<Invoked, std::string> invoke(std::string_view command,
                                             const nlohmann::json& args = nlohmann::json::object());
  // Polls a script expression until it is true.
  bool wait_until(std::string_view expression,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // A PNG of the page.
  std::expected<std::vector<std::uint8_t>, std::string> screenshot();
  std::expected<nlohmann::json, std::string> window_rect();
  std::expected<void, std::string> switch_to_frame(int index);
  std::expected<void, std::string> switch_to_parent();

  int pid() const { return pid_; }
  bool alive() const;
  // Waits for the program to end by itself.
  bool wait_exit(std::chrono::milliseconds timeout);
  // Ends the session (which closes the program), then makes sure it is gone.
  void stop();

 private:
  Program() = default;
  std::expected<nlohmann::json, std::string> command(std::string_view method, const std::string& path,
                                                     const nlohmann::json* body);

  int driver_pid_ = -1;
  int port_ = 0;
  std::string session_;
  int pid_ = -1;
};

}  // namespace bramble::desktop::testing
