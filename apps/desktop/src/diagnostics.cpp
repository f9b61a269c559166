/*
 * Sets up process diagnostics: the crash hook, the app log, tracing, routing of component
 * diagnostics, and a record of the start and of any crash in the last run.
 */
#include "bramble/desktop/diagnostics.hpp"

#include <sys/utsname.h>

#include "bramble/desktop/app_info.hpp"
#include "bramble/desktop/app_log.hpp"
#include "bramble/desktop/crash.hpp"
#include "bramble/desktop/paths.hpp"
#include "bramble/desktop/services.hpp"
#include "bramble/desktop/trace.hpp"

#include "bramble/core/diagnostics.hpp"

namespace bramble::desktop::diagnostics {

// Without a logs folder the hook is still installed, so crashes are printed but no marker is
// written.
void install_panic_hook() {
  auto logs = paths::logs_dir();
  crash::install_hook(logs ? std::optional(*logs) : std::nullopt);
}

std::string os_name() { return "linux"; }

// Returns the kernel's machine name, for example "x86_64".
std::string arch_name() {
  struct utsname names {};
  if (::uname(&names) != 0) return "unknown";
  return names.machine;
}

// Info-level diagnostics are dropped; errors map to error and every other level to warn.
void route_component_diagnostics() {
  core::set_diagnostic_sink([](const core::Diagnostic& d) {
    if (d.level == core::DiagnosticLevel::info) return;
    trace::event_at(d.level == core::DiagnosticLevel::error ? trace::Level::error : trace::Level::warn, d.target,
                    d.file, d.line);
  });
}

// Without a logs folder nothing here runs, and last_run stays empty. The marker is read before
// tracing and routing start, so a crash in the last run is known by the time it is recorded.
void start() {
  auto logs = paths::logs_dir();
  if (!logs) return;
  log::open(*logs);
  crash::read_last_run(*logs);
  trace::install(trace::Locations());
  route_component_diagnostics();
  log::record(log::Line::app_started(app_info::version, os_name(), arch_name()));
  if (auto crash = crash::last_run()) {
    FailureCounters::process().count("crashed_last_run");
    log::record(log::Line::crashed_last_run(crash->version, crash->location));
  }
}

std::string join_failed(JoinFailure failure) {
  return failure == JoinFailure::panicked
             ? "Tidemark hit an internal error. Try again."
             : "Tidemark stopped this work before it finished. Try again.";
}

}  // namespace bramble::desktop::diagnostics
