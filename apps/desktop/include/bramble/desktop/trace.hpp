#pragma once
// The warning and error trace: the one process-wide receiver of diagnostic events keeps warnings
// and errors and writes each as a "warning" line that names where it came from, never what it
// said. GLib's structured log (GTK, WebKit and our own g_warning) and `trace::warn` / `error`
// feed it.
#include <cstdint>
#include <memory>
#include <source_location>
#include <string_view>

#include "bramble/desktop/app_log.hpp"

namespace bramble::desktop::diagnostics::trace {

enum class Level { trace, debug, info, warn, error };

class Locations {
 public:
  // Without a log of its own the receiver writes to the process-wide log.
  explicit Locations(std::shared_ptr<log::Log> own_log = nullptr) : log_(std::move(own_log)) {}

  static bool interested(Level level) { return level == Level::warn || level == Level::error; }
  // `file` may be empty (written as "unknown"); the message is never given to the receiver.
  void on_event(Level level, std::string_view target, std::string_view file,
                std::uint32_t line) const;

 private:
  std::shared_ptr<log::Log> log_;
};

// Makes `receiver` the process-wide one, and routes GLib's log through it; false (and nothing
// changes) when one is installed already.
bool install(Locations receiver);

// Events of our own code; `event_at` for events reported elsewhere with their place.
void event_at(Level level, std::string_view target, std::string_view file, std::uint32_t line);
void event(Level level, std::string_view target,
           std::source_location where = std::source_location::current());
inline void warn(std::string_view target, std::source_location where = std::source_location::current()) {
  event(Level::warn, target, where);
}
inline void error(std::string_view target, std::source_location where = std::source_location::current()) {
  event(Level::error, target, where);
}

}  // namespace bramble::desktop::diagnostics::trace
