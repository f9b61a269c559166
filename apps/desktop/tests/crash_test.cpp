/*
 * Tests the crash marker crashed.json: take_marker reads it and deletes it, and marker_text fixes
 * its exact format. The tests also cover the hook from install_hook for panics, fatal signals and
 * uncaught exceptions. Death tests run the crashing block in a child process, and the parent then
 * reads the marker and log lines the child left in a fresh random temporary folder.
 */
#include "bramble/desktop/crash.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <random>
#include <thread>

namespace fs = std::filesystem;
namespace crash = bramble::desktop::diagnostics::crash;
namespace applog = bramble::desktop::diagnostics::log;

namespace {

// Each test removes the folder itself when done.
fs::path fresh_folder() {
  std::random_device random;
  auto path = fs::temp_directory_path() / ("tidemark-crash-" + std::to_string(random()));
  fs::create_directories(path);
  return path;
}

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// Any file content yields a marker. Each field that is missing or not a valid token becomes
// "invalid" on its own, as the "has space" case shows. Text trailing the object invalidates both
// fields.
TEST(CrashMarker, IsReadOnceWhateverItHolds) {
  struct Case {
    const char* content;
    const char* version;
    const char* location;
  };
  const Case cases[] = {
      {R"({"version":"0.12.0","location":"src/app.cpp:12"})", "0.12.0", "src/app.cpp:12"},
      {R"({"version":"0.12.0","location":"a.cpp:1","extra":true})", "0.12.0", "a.cpp:1"},
      {R"({"version":"0.12.0"})", "invalid", "invalid"},
      {"not json", "invalid", "invalid"},
      {R"({"version":"0.12.0","location":"a.cpp:1"} trailing)", "invalid", "invalid"},
      {R"({"version":"has space","location":"a.cpp:1"})", "invalid", "a.cpp:1"},
  };
  for (const auto& c : cases) {
    auto folder = fresh_folder();
    { std::ofstream(folder / "crashed.json") << c.content; }
    auto found = crash::take_marker(folder);
    ASSERT_TRUE(found) << c.content;
    EXPECT_EQ(found->version.text(), c.version) << c.content;
    EXPECT_EQ(found->location.text(), c.location) << c.content;
    EXPECT_FALSE(fs::exists(folder / "crashed.json"));
    // The first take deletes the file, so a second take finds nothing.
    EXPECT_FALSE(crash::take_marker(folder)) << "a marker counts once";
    fs::remove_all(folder);
  }
}

// Exact bytes: version before location, and no whitespace.
TEST(CrashMarker, IsOneCompactObjectWithVersionFirst) {
  EXPECT_EQ(crash::marker_text({"0.12.0", "desktop/src/app.cpp:7"}),
            R"({"version":"0.12.0","location":"desktop/src/app.cpp:7"})");
}

// The log is opened after the hook is installed; the child's fatal panic must both print the
// location to stderr and leave a log line with code panic and fatal true.
TEST(CrashHookDeathTest, FatalPanicOnTheMainThreadWritesTheMarkerAndALogLine) {
  auto folder = fresh_folder();
  EXPECT_DEATH(
      {
        crash::install_hook(folder);
        applog::open(folder);
        bramble::desktop::diagnostics::panic();
      },
      "Tidemark panicked at desktop/tests/crash_test.cpp:[0-9]+");
  std::string marker = read(folder / "crashed.json");
  EXPECT_TRUE(marker.starts_with(R"({"version":"0.12.0","location":"desktop/tests/crash_test.cpp:)")) << marker;
  std::string line = read(folder / "app.log");
  EXPECT_NE(line.find(R"("code":"panic")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("fatal":true)"), std::string::npos) << line;
  fs::remove_all(folder);
}

// A raised SIGSEGV is recorded with the location "signal:11".
TEST(CrashHookDeathTest, FatalSignalOnTheMainThreadWritesTheMarker) {
  auto folder = fresh_folder();
  EXPECT_DEATH(
      {
        crash::install_hook(folder);
        std::raise(SIGSEGV);
      },
      "Tidemark panicked at signal:11");
  EXPECT_EQ(read(folder / "crashed.json"), R"({"version":"0.12.0","location":"signal:11"})");
  fs::remove_all(folder);
}

// The terminate path has no source location, so the marker says "unknown:0". The exact-match check
// also shows that the exception's message text is not written to it.
TEST(CrashHookDeathTest, UncaughtExceptionIsAPanicToo) {
  auto folder = fresh_folder();
  EXPECT_DEATH(
      {
        crash::install_hook(folder);
        // An exception escaping a noexcept function ends in std::terminate.
        []() noexcept {
          std::rethrow_exception(std::make_exception_ptr(std::runtime_error("secret user text")));
        }();
      },
      "Tidemark panicked at unknown:0");
  EXPECT_EQ(read(folder / "crashed.json"), R"({"version":"0.12.0","location":"unknown:0"})");
  fs::remove_all(folder);
}

// A report from a worker thread logs fatal false and writes no marker; exit code 3 would reveal a
// marker written from the worker. On the main thread the first report's marker stays, while the
// second report is still logged with fatal true. _Exit skips exit handlers, so only what
// report_panic wrote remains on disk.
TEST(CrashHookDeathTest, OtherThreadsLeaveNoMarkerAndOnlyTheFirstMainPanicIsKept) {
  auto folder = fresh_folder();
  // Reports that do not end the process, then an exit: what was written stays on disk.
  EXPECT_EXIT(
      {
        crash::install_hook(folder);
        applog::open(folder);
        std::thread([] { crash::report_panic(applog::Code::make("worker.cpp:1"), crash::on_main_thread()); }).join();
        if (std::filesystem::exists(folder / "crashed.json")) std::_Exit(3);
        crash::report_panic(applog::Code::make("first.cpp:1"), crash::on_main_thread());
        crash::report_panic(applog::Code::make("second.cpp:2"), crash::on_main_thread());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(read(folder / "crashed.json"), R"({"version":"0.12.0","location":"first.cpp:1"})");
  std::string lines = read(folder / "app.log");
  EXPECT_NE(lines.find(R"("fatal":false,"location":"worker.cpp:1")"), std::string::npos) << lines;
  EXPECT_NE(lines.find(R"("fatal":true,"location":"second.cpp:2")"), std::string::npos) << lines;
  fs::remove_all(folder);
}
