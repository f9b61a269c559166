#pragma once
// The shell's own commands: the seven answered inline on the main thread (security_status,
// cancel_turn, scheduler_hold_for_update, scheduler_release_update_hold, dashboard_check_done,
// release_dashboard_preview, browser_control) and the framework's "plugin:" commands whose
// owners exist (app version, window theme, open dialog, opener, process restart, event listen
// and unlisten, resource close).
#include "bramble/desktop/dispatcher.hpp"

namespace bramble::desktop {

void register_shell_commands(Dispatcher& dispatcher);
void register_plugin_commands(Dispatcher& dispatcher);
// Triggers for the tests that drive the program; registered only in automation mode.
void register_test_commands(Dispatcher& dispatcher);

// Whether "plugin:opener|open_url" may hand the URL to the system: http, https, mailto and tel.
bool openable_url(std::string_view url);

}  // namespace bramble::desktop
