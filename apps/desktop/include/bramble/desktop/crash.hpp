#pragma once
// The panic hook and the crash marker. In this program a panic is an uncaught exception
// (std::terminate), a call of `panic`, or a fatal signal. On the main thread it ends the program
// and leaves "crashed.json" in the logs folder, which the next start reports once.
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "bramble/desktop/app_log.hpp"

namespace bramble::desktop::diagnostics::crash {

// The marker's record: "version" then "location", as one compact JSON object.
struct Marker {
  std::string version;
  std::string location;
};
std::string marker_text(const Marker& marker);

// The last run's crash as read at start.
struct Crash {
  log::Code version;
  log::Code location;
};

// Installs the hook for the whole process: std::set_terminate and handlers for the fatal
// signals. The calling thread becomes the main thread, whose panics are fatal. Without a marker
// folder panics are still printed but leave no marker. Later calls change nothing.
void install_hook(std::optional<std::filesystem::path> marker_folder);

// Whether the calling thread is the one that installed the hook.
bool on_main_thread();

// What the hook does for one panic: the line on standard error, a "panic" line in the app log
// when its mutex is free, and on the main thread the marker (once per process).
void report_panic(const log::Code& location, bool fatal);

// Reads "crashed.json" in the folder and deletes it; none when it can't be read. A marker that
// is not a valid record still counts, with "invalid" for both values.
std::optional<Crash> take_marker(const std::filesystem::path& folder);

// `take_marker` into the process-wide last-run cell, which the first call sets.
void read_last_run(const std::filesystem::path& folder);
std::optional<Crash> last_run();

}  // namespace bramble::desktop::diagnostics::crash

namespace bramble::desktop::diagnostics {

// Ends the program as a crash at the caller's location.
[[noreturn]] void panic(std::source_location where = std::source_location::current());

}  // namespace bramble::desktop::diagnostics
