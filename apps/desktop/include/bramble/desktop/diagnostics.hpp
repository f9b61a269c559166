#pragma once
// The diagnostics start and the sentences for blocking work that did not finish.
#include <string>

namespace bramble::desktop::diagnostics {

// Installs the panic hook with the logs folder as marker folder. Called first thing by `run`.
void install_panic_hook();

// Opens the app log beside the database, takes in the last run's crash marker, installs the
// warning and error trace and writes "app_started" (then "crashed_last_run" after a crash).
// Does nothing when there is no app-data folder.
void start();

// Sends the components' diagnostic events (bramble::core::diagnose) into the warning trace, so
// that their warnings and errors reach the app log like the shell's own.
void route_component_diagnostics();

// The operating system and processor names of the "app_started" line.
std::string os_name();
std::string arch_name();

enum class JoinFailure { panicked, cancelled };
std::string join_failed(JoinFailure failure);

}  // namespace bramble::desktop::diagnostics
