#pragma once
// The app log: "app.log" in the logs folder, one compact JSON object a line with its keys in
// ascending order, rotated into four numbered copies at 1 MiB. It records facts about the running
// program and never chat content: every text that could carry outside data is a `Code`.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace bramble::desktop::diagnostics::log {

// A short validated token: 1 to 160 bytes of ASCII letters, digits and + - . / : _, with at most
// one colon and only digits after it. Anything else becomes "invalid".
class Code {
 public:
  static Code make(std::string_view text);
  // A source location as "path:line"; an absolute path keeps only its last three parts.
  static Code location(std::string_view file, std::uint32_t line);

  const std::string& text() const { return text_; }
  bool operator==(const Code&) const = default;

 private:
  explicit Code(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

enum class SchedulerTrouble {
  interrupted_runs_not_closed,
  schedule_not_checked,
  run_not_started,
  run_not_marked_going,
  run_end_not_recorded,
  run_panicked,
};

// One line: its kind (written under "code") and its fields. Built only by the named makers.
class Line {
 public:
  static Line app_started(std::string_view version, std::string_view os, std::string_view arch);
  static Line crashed_last_run(const Code& version, const Code& location);
  static Line panic(const Code& location, bool fatal);
  static Line turn_panicked(std::string_view chat);
  static Line turn_error(std::string_view chat, std::string_view kind,
                         const std::optional<Code>& request_id);
  static Line turn_ended(std::string_view chat, std::string_view reason);
  static Line model_call(std::string_view chat, std::uint64_t input, std::uint64_t output,
                         std::uint64_t latency_ms, std::uint64_t total_ms);
  // `level` is "warn" or "error".
  static Line warning(std::string_view level, std::string_view target, const Code& location);
  static Line scheduler(SchedulerTrouble trouble);

  const std::string& code() const { return code_; }
  const nlohmann::json& fields() const { return fields_; }

 private:
  Line(std::string code, nlohmann::json fields) : code_(std::move(code)), fields_(std::move(fields)) {}
  std::string code_;
  nlohmann::json fields_;
};

// The line's text: compact JSON with "at" added (now, UTC, milliseconds, "Z") and a line feed.
std::string render(const Line& line);

inline constexpr std::uint64_t rotation_bytes = 1'048'576;
inline constexpr int kept_copies = 4;

// The log of one folder. All appends, rotation included, run under one mutex.
class Log {
 public:
  explicit Log(std::filesystem::path folder) : folder_(std::move(folder)) {}
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Waits for the mutex and appends the line; file-system failures lose the line, nothing else.
  void append(const Line& line);
  // Appends only when the mutex is free at once; false when the line was given up.
  bool try_append(const Line& line);
  // The last `count` lines of the numbered copies and "app.log", oldest first.
  std::vector<std::string> tail(std::size_t count) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  void append_locked(const Line& line);
  void rotate_locked();

  std::filesystem::path folder_;
  std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t bytes_ = 0;
};

// The process-wide log: the first `open` sets it (nothing is created on disk); later calls
// change nothing. `record` drops the line while no log is set.
void open(const std::filesystem::path& folder);
void record(const Line& line);
std::shared_ptr<Log> current();

}  // namespace bramble::desktop::diagnostics::log
