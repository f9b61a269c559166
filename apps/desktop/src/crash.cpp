/*
 * Reports crashes: a terminate handler and fatal-signal handlers print a panic line to stderr, and
 * a failure on the main thread also writes a small JSON marker, crashed.json, into the log folder.
 * install_hook must run first. It records the main thread and turns the marker path and each of
 * its parent folders into fixed char arrays, so the signal handler can get by with mkdir, open and
 * write alone. panic stores the caller's location in a thread-local before std::terminate, so
 * on_terminate can report it, and `marked` lets at most one marker be written per process. On the
 * next start, read_last_run reads the marker once and deletes it, and last_run returns what it
 * found.
 */
#include "bramble/desktop/crash.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "bramble/core/json_text.hpp"
#include "bramble/desktop/app_info.hpp"

namespace fs = std::filesystem;

namespace bramble::desktop::diagnostics::crash {
namespace {

// Set once by install_hook, read afterwards (also from signal handlers, so plain C data).
std::once_flag installed;
// Captured in install_hook; meaningful only once main_thread_known is true.
pthread_t main_thread;
std::atomic<bool> main_thread_known{false};
// Set only when set_marker_folder succeeded in full; report_panic writes a marker only when this
// is set.
std::optional<fs::path> marker_folder_cell;
// The marker's path and its folders from the root down, ready for a signal handler.
std::array<char, 4096> marker_path{};
// Up to 32 prefix paths, each shorter than 4096 bytes including its terminator.
std::array<std::array<char, 4096>, 32> marker_folders{};
std::size_t marker_folder_count = 0;
// Whichever report sets this first writes the marker; later fatal reports leave the file as it is.
std::atomic<bool> marked{false};
// Set by `panic` so that the terminate handler knows the caller's location.
thread_local std::optional<log::Code> pending_location;
// Stops a second report when abort() follows the terminate handler on the same thread.
thread_local bool in_hook = false;

std::once_flag last_run_once;
std::optional<Crash> last_run_cell;

// Retries on EINTR and keeps writing until all the text is out. It stops without notice on any
// other error or on a zero-byte write.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Only async-signal-safe calls: this also runs inside the fatal-signal handler.
void write_marker_raw(const char* json_text, std::size_t size) {
  for (std::size_t i = 0; i < marker_folder_count; ++i) {
    // Creates each folder from the root down. Folders that already exist are fine; any other
    // failure gives up on the marker.
    if (::mkdir(marker_folders[i].data(), 0700) != 0 && errno != EEXIST) return;
  }
  // O_TRUNC replaces any existing marker file in full.
  int fd = ::open(marker_path.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  while (size > 0) {
    ssize_t n = ::write(fd, json_text, size);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    json_text += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Returns false before install_hook has run, so reports made then count as not fatal.
bool is_main_thread() {
  return main_thread_known.load() && pthread_equal(pthread_self(), main_thread) != 0;
}

// The location falls back to "unknown", 0 when terminate is reached other than through panic, for
// example by an uncaught exception. The report is fatal only on the main thread.
void on_terminate() {
  if (!in_hook) {
    in_hook = true;
    log::Code location = pending_location.value_or(log::Code::location("unknown", 0));
    report_panic(location, is_main_thread());
  }
  // The marker is written; let abort end the process without a second report.
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

// Formats "signal:<n>" without allocating.
std::size_t signal_location(int signal_number, char* out) {
  const char prefix[] = "signal:";
  std::size_t size = sizeof prefix - 1;
  std::memcpy(out, prefix, size);
  char digits[12];
  int count = 0;
  unsigned value = static_cast<unsigned>(signal_number);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) out[size++] = digits[--count];
  return size;
}

// Builds the marker text on the stack with memcpy instead of marker_text, which allocates. The
// version and location are inserted without escaping.
void on_fatal_signal(int signal_number) {
  if (!in_hook) {
    in_hook = true;
    char location[32];
    std::size_t location_size = signal_location(signal_number, location);
    write_stderr("Tidemark panicked at ");
    write_stderr(std::string_view(location, location_size));
    write_stderr("\n");
    // No app-log line here: formatting it is not safe inside a signal handler.
    if (is_main_thread() && marker_path[0] != '\0' && !marked.exchange(true)) {
      char text[256];
      std::size_t size = 0;
      auto put = [&](std::string_view part) {
        std::memcpy(text + size, part.data(), part.size());
        size += part.size();
      };
      put("{\"version\":\"");
      put(app_info::version);
      put("\",\"location\":\"");
      put(std::string_view(location, location_size));
      put("\"}");
      write_marker_raw(text, size);
    }
  }
  // SA_RESETHAND put the default action back: raising again ends the process as usual.
  ::raise(signal_number);
}

// Splits the folder into cumulative prefixes, for example /home/u/logs becomes "/", "/home",
// "/home/u" and "/home/u/logs". If the file path is too long, nothing is set. If a prefix is too
// long or there are more than 32 of them, marker_path is cleared so the signal handler writes
// nothing, and marker_folder_cell stays empty.
void set_marker_folder(const fs::path& folder) {
  fs::path file = folder / "crashed.json";
  if (file.native().size() >= marker_path.size()) return;
  std::memcpy(marker_path.data(), file.c_str(), file.native().size() + 1);
  fs::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (marker_folder_count == marker_folders.size() ||
        partial.native().size() >= marker_folders[0].size()) {
      marker_path[0] = '\0';
      return;
    }
    std::memcpy(marker_folders[marker_folder_count].data(), partial.c_str(),
                partial.native().size() + 1);
    ++marker_folder_count;
  }
  marker_folder_cell = folder;
}

}  // namespace

// Produces {"version":...,"location":...}, with each field appended as a JSON string.
std::string marker_text(const Marker& marker) {
  std::string text = "{\"version\":";
  core::append_json_string(text, marker.version);
  text += ",\"location\":";
  core::append_json_string(text, marker.location);
  text += '}';
  return text;
}

// Only the first call has any effect; later calls with another folder are ignored.
void install_hook(std::optional<fs::path> marker_folder) {
  std::call_once(installed, [&] {
    main_thread = pthread_self();
    main_thread_known = true;
    if (marker_folder) set_marker_folder(*marker_folder);
    std::set_terminate(on_terminate);
    // An alternate stack lets the handler run after a stack overflow on the main thread.
    static std::array<char, 64 * 1024> alternate_stack;
    stack_t stack{};
    stack.ss_sp = alternate_stack.data();
    stack.ss_size = alternate_stack.size();
    ::sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    // SA_RESETHAND makes each handler run once before the default action returns; SA_ONSTACK runs
    // it on the alternate stack.
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
      ::sigaction(signal_number, &action, nullptr);
    }
  });
}

bool on_main_thread() { return is_main_thread(); }

// Always prints to stderr, and appends to the app log when one is open. A marker is written only
// when the report is fatal and a marker folder was set.
void report_panic(const log::Code& location, bool fatal) {
  write_stderr("Tidemark panicked at " + location.text() + "\n");
  if (auto app_log = log::current()) app_log->try_append(log::Line::panic(location, fatal));
  if (fatal && marker_folder_cell && !marked.exchange(true)) {
    std::string text = marker_text({std::string(app_info::version), location.text()});
    write_marker_raw(text.data(), text.size());
  }
}

// Returns nullopt only when the file cannot be opened. The file is removed once it is read, even
// if it does not parse. A malformed marker or a missing field still yields a Crash, with empty
// version and location.
std::optional<Crash> take_marker(const fs::path& folder) {
  fs::path file = folder / "crashed.json";
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  in.close();
  std::error_code ignored;
  fs::remove(file, ignored);
  std::string version;
  std::string location;
  try {
    auto value = nlohmann::json::parse(content.str());
    if (value.is_object() && value.contains("version") && value.contains("location") &&
        value["version"].is_string() && value["location"].is_string()) {
      version = value["version"].get<std::string>();
      location = value["location"].get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
  }
  return Crash{log::Code::make(version), log::Code::make(location)};
}

// Only the first call reads the folder; last_run stays empty until this has run.
void read_last_run(const fs::path& folder) {
  std::call_once(last_run_once, [&] { last_run_cell = take_marker(folder); });
}

std::optional<Crash> last_run() { return last_run_cell; }

}  // namespace bramble::desktop::diagnostics::crash

namespace bramble::desktop::diagnostics {

// Records the location for on_terminate on this thread, then terminates; this call does not
// return.
void panic(std::source_location where) {
  crash::pending_location = log::Code::location(where.file_name(), where.line());
  std::terminate();
}

}  // namespace bramble::desktop::diagnostics
