#pragma once
// The program's start: `run` installs the panic hook, builds the GTK application (single
// instance through its unique bus name), registers the schemes, the IPC bridge and the
// commands, and hands the main thread to the event loop. The set-up step then starts
// diagnostics, registers the managed singletons, cuts the webview off the network and shows the
// window "main" (unless started at login with "--background").
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "bramble/desktop/app_handle.hpp"
#include "bramble/desktop/dispatcher.hpp"
#include "bramble/desktop/services.hpp"

namespace bramble::desktop {

// What later components plug in. Every factory left empty gets its stand-in.
struct Components {
  // Called before the event loop starts, in order; each registers its commands.
  std::vector<std::function<void(Dispatcher&)>> commands;
  std::function<std::shared_ptr<Store>()> make_store;
  std::function<std::shared_ptr<Accounts>(AppHandle&, std::shared_ptr<Store>)> start_accounts;
  std::function<std::shared_ptr<Notifications>()> make_notifications;
  std::function<std::shared_ptr<Reporter>()> make_reporter;
  std::function<std::shared_ptr<Scheduler>(AppHandle&, std::shared_ptr<Store>, const Resources&,
                                           bool background)>
      start_scheduler;
};

// Returns the process's exit status when the event loop ends (after a restart request the
// program replaces itself instead of returning).
int run(int argc, char** argv, Components components = {});

}  // namespace bramble::desktop
