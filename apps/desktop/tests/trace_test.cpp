/*
 * Checks that the trace receiver writes only warnings and errors into the app log, each with its
 * level, source location and target, and never the message text or fields. It installs a receiver
 * bound to a log in a fresh folder, then emits GLib structured messages at several levels, a
 * direct trace error and core diagnostics. It then reads app.log back and expects exactly four
 * lines, in the order they were emitted.
 */
#include "bramble/desktop/trace.hpp"

#include "bramble/core/diagnostics.hpp"
#include "bramble/desktop/diagnostics.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace fs = std::filesystem;
namespace trace = bramble::desktop::diagnostics::trace;
namespace applog = bramble::desktop::diagnostics::log;

TEST(Trace, WritesWhereWarningsAndErrorsCameFromAndNothingElse) {
  std::random_device random;
  fs::path folder = fs::temp_directory_path() / ("tidemark-trace-" + std::to_string(random()));
  auto own_log = std::make_shared<applog::Log>(folder);
  // Install takes effect only once.
  ASSERT_TRUE(trace::install(trace::Locations(own_log)));
  EXPECT_FALSE(trace::install(trace::Locations())) << "the first receiver stays";

  // Info and debug messages are dropped. The warning's file is shortened to
  // webkit/Source/page.cpp:42, and the critical message with no file is logged at error level with
  // location unknown:0.
  g_log_structured("WebKit", G_LOG_LEVEL_INFO, "CODE_FILE", "/src/webkit/Source/page.cpp", "CODE_LINE",
                   "10", "MESSAGE", "info %s", "ignored");
  g_log_structured("WebKit", G_LOG_LEVEL_DEBUG, "MESSAGE", "debug");
  g_log_structured("WebKit", G_LOG_LEVEL_WARNING, "CODE_FILE", "/src/webkit/Source/page.cpp", "CODE_LINE",
                   "42", "MESSAGE", "user typed %s", "my secret words");
  g_log_structured("Gtk", G_LOG_LEVEL_CRITICAL, "MESSAGE", "no file here");
  trace::error("tidemark::store");
  // After routing, core diagnose calls reach the same log with this file as their location: the
  // info one is dropped, and the warning keeps its target but not its fields.
  bramble::desktop::diagnostics::route_component_diagnostics();
  bramble::core::diagnose(bramble::core::DiagnosticLevel::info, "bramble_store", "not kept");
  bramble::core::diagnose(bramble::core::DiagnosticLevel::warning, "bramble_store", "skipping an event this version cannot read",
                          {{"chat", "my secret words"}});

  std::ifstream in(folder / "app.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find(R"("level":"warn","location":"webkit/Source/page.cpp:42","target":"WebKit")"),
            std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("level":"error","location":"unknown:0","target":"Gtk")"), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(R"("level":"error","location":"desktop/tests/trace_test.cpp:)"), std::string::npos)
      << lines[2];
  EXPECT_NE(lines[2].find(R"("target":"tidemark::store")"), std::string::npos);
  EXPECT_NE(lines[3].find(R"("level":"warn","location":"desktop/tests/trace_test.cpp:)"), std::string::npos)
      << lines[3];
  EXPECT_NE(lines[3].find(R"("target":"bramble_store")"), std::string::npos);
  // No line may carry the message text or its fields, which is checked through the word "secret"
  // and the GLib key "MESSAGE".
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("secret"), std::string::npos);
    EXPECT_EQ(line.find("MESSAGE"), std::string::npos);
  }
  fs::remove_all(folder);
}
