#pragma once
// The application handle that commands and background work are given: the managed singletons,
// the window "main", named events and the program's exit.
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bramble/desktop/state.hpp"

namespace bramble::desktop {

class Events;

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual State& state() = 0;
  virtual Events& events() = 0;
  // Safe from any thread: the window work is posted to the main thread. Un-minimizes, shows and
  // focuses "main", then refreshes the badge; failures are ignored.
  virtual void show_main_window() = 0;
  // A close request on "main", as the window's close button sends it (from any thread). While the
  // scheduler keeps the program running the window is only hidden; otherwise it is destroyed,
  // and with it the program ends.
  virtual void close_main_window() = 0;
  // Ends the event loop: the exit steps run, then the program exits (or starts itself again).
  virtual void exit() = 0;
  virtual void restart() = 0;
  // The window's theme: "light", "dark", or none to follow the system. Main thread only.
  virtual void set_theme(const std::optional<std::string>& theme) = 0;
  // Shows a native open dialog for "main" (from any thread) and gives the chosen path, a list
  // of paths when `multiple`, or null when cancelled. `options`: directory, multiple, title,
  // defaultPath, filters [{name, extensions}].
  virtual std::future<nlohmann::json> open_dialog(const nlohmann::json& options) = 0;
};

}  // namespace bramble::desktop
