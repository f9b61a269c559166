/*
 * Writes the diagnostic log. Each Line becomes one JSON object per line in app.log, holding its
 * fields plus "code" and a UTC "at" time in milliseconds. Log opens the file lazily under its
 * folder, counts bytes, and rotates into numbered copies once the size reaches rotation_bytes;
 * tail reads the copies oldest first, then app.log. Code keeps only texts made of a narrow byte
 * set. open installs the first Log process-wide, and record writes through it, doing nothing
 * before open.
 */
#include "bramble/desktop/app_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include "bramble/desktop/text_format.hpp"
#include <fstream>

namespace fs = std::filesystem;
using nlohmann::json;

namespace bramble::desktop::diagnostics::log {
namespace {

bool allowed_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
}

// A code is 1 to 160 allowed bytes. If it has a colon, everything after the first one must be
// digits, so "x.cpp:12" passes while "a:b" or "x:" fail.
bool valid_code(std::string_view text) {
  if (text.empty() || text.size() > 160) return false;
  for (unsigned char c : text) {
    if (!allowed_byte(c)) return false;
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return true;
  auto rest = text.substr(colon + 1);
  if (rest.empty()) return false;
  for (unsigned char c : rest) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string scheduler_trouble_name(SchedulerTrouble trouble) {
  switch (trouble) {
    case SchedulerTrouble::interrupted_runs_not_closed: return "interrupted_runs_not_closed";
    case SchedulerTrouble::schedule_not_checked: return "schedule_not_checked";
    case SchedulerTrouble::run_not_started: return "run_not_started";
    case SchedulerTrouble::run_not_marked_going: return "run_not_marked_going";
    case SchedulerTrouble::run_end_not_recorded: return "run_end_not_recorded";
    case SchedulerTrouble::run_panicked: return "run_panicked";
  }
  // Reached only for a value outside the named enumerators, which is then logged as run_panicked.
  return "run_panicked";
}

std::string utc_now_millis() {
  using namespace std::chrono;
  // Gives "YYYY-MM-DDTHH:MM:SS.mmmZ": the day is split off the millisecond time point, and the
  // remainder becomes hours, minutes, seconds and milliseconds.
  auto now = floor<milliseconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day date(day);
  hh_mm_ss<milliseconds> time(now - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()), static_cast<long>(time.subseconds().count()));
  return text;
}

// Creates the folder and its missing parents with 0700.
bool make_folders(const fs::path& folder) {
  fs::path path;
  // Each prefix of the path is created in turn. EEXIST is tolerated, so the final stat checks that
  // the folder really is a directory and not a file of that name.
  for (const auto& part : folder) {
    path /= part;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat info {};
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take only part of the buffer or be interrupted, so the loop resumes after the
    // written bytes and retries on EINTR.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Holds the Log set by the first open; atomic load and compare-exchange let any thread reach it
// without a lock.
std::atomic<std::shared_ptr<Log>> process_log;

}  // namespace

Code Code::make(std::string_view text) {
  return valid_code(text) ? Code(std::string(text)) : Code("invalid");
}

Code Code::location(std::string_view file, std::uint32_t line) {
  std::string path(file);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // Absolute paths, and the relative ones a build through ccache's base folder gives
  // ("../apps/..."), keep only their last three segments.
  if (path.starts_with('/') || path.find(":/") != std::string::npos || path.starts_with("./") ||
      path.starts_with("../")) {
    std::vector<std::string_view> parts;
    std::string_view rest = path;
    while (true) {
      auto slash = rest.find('/');
      parts.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    std::size_t first = parts.size() > 3 ? parts.size() - 3 : 0;
    std::string kept;
    for (std::size_t i = first; i < parts.size(); ++i) {
      if (i > first) kept += '/';
      kept += parts[i];
    }
    path = std::move(kept);
  }
  return make(format_text("{}:{}", path, line));
}

Line Line::app_started(std::string_view version, std::string_view os, std::string_view arch) {
  return Line("app_started", {{"version", version}, {"os", os}, {"arch", arch}});
}

Line Line::crashed_last_run(const Code& version, const Code& location) {
  return Line("crashed_last_run", {{"version", version.text()}, {"location", location.text()}});
}

Line Line::panic(const Code& location, bool fatal) {
  return Line("panic", {{"location", location.text()}, {"fatal", fatal}});
}

Line Line::turn_panicked(std::string_view chat) { return Line("turn_panicked", {{"chat", chat}}); }

Line Line::turn_error(std::string_view chat, std::string_view kind,
                      const std::optional<Code>& request_id) {
  json fields = {{"chat", chat}, {"kind", kind}};
  if (request_id) fields["request_id"] = request_id->text();
  return Line("turn_error", std::move(fields));
}

Line Line::turn_ended(std::string_view chat, std::string_view reason) {
  return Line("turn_ended", {{"chat", chat}, {"reason", reason}});
}

Line Line::model_call(std::string_view chat, std::uint64_t input, std::uint64_t output,
                      std::uint64_t latency_ms, std::uint64_t total_ms) {
  return Line("model_call", {{"chat", chat},
                             {"input", input},
                             {"output", output},
                             {"latency_ms", latency_ms},
                             {"total_ms", total_ms}});
}

Line Line::warning(std::string_view level, std::string_view target, const Code& location) {
  return Line("warning", {{"level", level}, {"target", target}, {"location", location.text()}});
}

Line Line::scheduler(SchedulerTrouble trouble) {
  return Line("scheduler", {{"trouble", scheduler_trouble_name(trouble)}});
}

std::string render(const Line& line) {
  // nlohmann's object is a sorted map, so the keys come out in ascending byte order.
  json object = line.fields();
  // "code" and "at" are set after the fields are copied, so a field of either name is overwritten.
  object["code"] = line.code();
  object["at"] = utc_now_millis();
  // Compact output; the replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
  std::string text = object.dump(-1, ' ', false, json::error_handler_t::replace);
  text += '\n';
  return text;
}

void Log::append(const Line& line) {
  std::lock_guard lock(mutex_);
  append_locked(line);
}

bool Log::try_append(const Line& line) {
  // Never waits. When another thread holds the mutex, the line is dropped and false tells the
  // caller.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  append_locked(line);
  return true;
}

void Log::append_locked(const Line& line) {
  std::string text = render(line);
  // The file is opened lazily. On a folder or open failure the line is lost and fd_ stays -1, so
  // the next append tries again.
  if (fd_ < 0) {
    if (!make_folders(folder_)) {
      bytes_ = 0;
      return;
    }
    fd_ = ::open((folder_ / "app.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      bytes_ = 0;
      return;
    }
    struct stat info {};
    // Starting from the existing size makes rotation count what earlier runs already wrote.
    bytes_ = ::fstat(fd_, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  }
  // After a failed write the descriptor is closed, so the next line reopens the file.
  if (!write_all(fd_, text)) {
    ::close(fd_);
    fd_ = -1;
    bytes_ = 0;
    return;
  }
  bytes_ += text.size();
  if (bytes_ >= rotation_bytes) rotate_locked();
}

void Log::rotate_locked() {
  ::close(fd_);
  fd_ = -1;
  bytes_ = 0;
  auto copy = [&](int n) { return folder_ / format_text("app.log.{}", n); };
  std::error_code ignored;
  // With kept_copies of 3, for example: app.log.3 is removed, .2 becomes .3, .1 becomes .2, and
  // app.log becomes .1. Errors are ignored, and the next append creates a fresh app.log.
  fs::remove(copy(kept_copies), ignored);
  for (int n = kept_copies - 1; n >= 1; --n) fs::rename(copy(n), copy(n + 1), ignored);
  fs::rename(folder_ / "app.log", copy(1), ignored);
}

std::vector<std::string> Log::tail(std::size_t count) const {
  std::deque<std::string> lines;
  std::vector<fs::path> files;
  // Oldest copy first, so the lines come out in the order they were written.
  for (int n = kept_copies; n >= 1; --n) files.push_back(folder_ / format_text("app.log.{}", n));
  files.push_back(folder_ / "app.log");
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A line that is not UTF-8 ends the reading of this file.
      bool utf8 = true;
      // Dumping a string that isn't valid UTF-8 throws type_error under nlohmann's default strict
      // handler. Reading of this file then stops, but the next file is still read.
      try {
        (void)json(line).dump();
      } catch (const json::type_error&) {
        utf8 = false;
      }
      if (!utf8) break;
      lines.push_back(std::move(line));
      // Only the last `count` lines are kept; a count of 0 gives an empty result.
      if (lines.size() > count) lines.pop_front();
    }
  }
  return {lines.begin(), lines.end()};
}

void open(const fs::path& folder) {
  auto fresh = std::make_shared<Log>(folder);
  std::shared_ptr<Log> empty;
  // Only the first open installs its Log. Later calls leave the installed one in place and drop
  // their own.
  process_log.compare_exchange_strong(empty, std::move(fresh));
}

void record(const Line& line) {
  if (auto log = process_log.load()) log->append(line);
}

std::shared_ptr<Log> current() { return process_log.load(); }

}  // namespace bramble::desktop::diagnostics::log
