/*
 * Registers the commands the front end can call by name on a Dispatcher, in three groups: shell
 * commands, plugin-style commands and test commands. Each handler reads its arguments from the
 * Invocation, turns a missing or wrongly typed argument into an error reply, and then acts on
 * shared state, the app handle or a process-wide registry. Most handlers are marked to run inline
 * on the main thread. A handler with no execution argument is added with the dispatcher's default.
 * Successful commands with nothing to return reply with JSON null.
 */
#include "bramble/desktop/shell_commands.hpp"

#include <bramble/core/running_turns.hpp>
#include "bramble/desktop/text_format.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "bramble/desktop/app_handle.hpp"
#include "bramble/desktop/app_info.hpp"
#include "bramble/desktop/crash.hpp"
#include "bramble/desktop/dashboards.hpp"
#include "bramble/desktop/events.hpp"
#include "bramble/desktop/running_turns.hpp"
#include "bramble/desktop/sandbox.hpp"
#include "bramble/desktop/services.hpp"

#include <gio/gio.h>

using nlohmann::json;

namespace bramble::desktop {
namespace {

constexpr Execution inline_on_main = Execution::inline_on_main;

// The shared reply for commands that succeed with nothing to return.
CommandResult null_reply() { return CommandValue(json(nullptr)); }

// Used when the handler needs the app handle (or a page) and the invocation has none.
CommandResult no_app(const Invocation& call) {
  return std::unexpected(call.missing_state("app"));
}

}  // namespace

bool openable_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == "http" || scheme == "https") return url.substr(colon + 1).starts_with("//");
  return scheme == "mailto" || scheme == "tel";
}

void register_shell_commands(Dispatcher& dispatcher) {
  dispatcher.add(
      "security_status",
      [](Invocation&) -> CommandResult {
        // The capabilities are sent as JSON text already written, not as a json value.
        return CommandValue(JsonText{core::write_sandbox_caps(PlatformSandbox::capabilities())});
      },
      inline_on_main);

  dispatcher.add(
      "cancel_turn",
      [](Invocation& call) -> CommandResult {
        auto turn = call.get<std::string>("turnId");
        if (!turn) return std::unexpected(turn.error());
        // The turn id is cancelled in both the desktop registry and the core one, so a turn
        // tracked in either gets stopped.
        RunningTurns::process().cancel(*turn);
        core::RunningTurns::global().cancel(*turn);
        return null_reply();
      },
      inline_on_main);

  dispatcher.add(
      "scheduler_hold_for_update",
      [](Invocation& call) -> CommandResult {
        auto scheduler = call.state<Scheduler>("scheduler");
        if (!scheduler) return std::unexpected(scheduler.error());
        // Replies with the text the scheduler returns, or null when it returns nothing.
        auto going = (*scheduler)->hold_for_update();
        return CommandValue(going ? json(*going) : json(nullptr));
      },
      inline_on_main);

  dispatcher.add(
      "scheduler_release_update_hold",
      [](Invocation& call) -> CommandResult {
        auto scheduler = call.state<Scheduler>("scheduler");
        if (!scheduler) return std::unexpected(scheduler.error());
        (*scheduler)->release_update_hold();
        return null_reply();
      },
      inline_on_main);

  dispatcher.add(
      "dashboard_check_done",
      [](Invocation& call) -> CommandResult {
        auto id = call.get<std::string>("id");
        if (!id) return std::unexpected(id.error());
        auto widths = call.get<json>("widths");
        if (!widths) return std::unexpected(widths.error());
        // The value has to be a JSON array; anything else is rejected with a type description,
        // such as "invalid type: <description>, expected a sequence".
        if (!widths->is_array()) {
          return std::unexpected(call.invalid_args(
              "widths", format_text("invalid type: {}, expected a sequence", args::describe(*widths))));
        }
        auto dashboards = call.state<Dashboards>("dashboards");
        if (!dashboards) return std::unexpected(dashboards.error());
        // The widths array is moved into the dashboard registry, and a failure comes back as a
        // sentence.
        if (auto done = (*dashboards)->check_done(*id, std::move(*widths)); !done) {
          return std::unexpected(sentence(done.error()));
        }
        return null_reply();
      },
      inline_on_main);

  dispatcher.add(
      "release_dashboard_preview",
      [](Invocation& call) -> CommandResult {
        auto token = call.get<std::string>("token");
        if (!token) return std::unexpected(token.error());
        auto dashboards = call.state<Dashboards>("dashboards");
        if (!dashboards) return std::unexpected(dashboards.error());
        (*dashboards)->remove(*token);
        return null_reply();
      },
      inline_on_main);

  dispatcher.add(
      "browser_control",
      [](Invocation& call) -> CommandResult {
        auto session = call.get<std::string>("sessionId");
        if (!session) return std::unexpected(session.error());
        auto action = call.get<std::string>("action");
        if (!action) return std::unexpected(action.error());
        // The session id and the action are both checked by the browser manager, and its error
        // text becomes the reply.
        if (auto done = browser_manager().control(*session, *action); !done) {
          return std::unexpected(sentence(done.error()));
        }
        return null_reply();
      },
      inline_on_main);
}

void register_plugin_commands(Dispatcher& dispatcher) {
  dispatcher.add(
      "plugin:app|version",
      [](Invocation&) -> CommandResult { return CommandValue(json(app_info::version)); },
      inline_on_main);

  dispatcher.add(
      "plugin:window|set_theme",
      [](Invocation& call) -> CommandResult {
        // An absent theme is allowed and passed on as none; a present one has to be light or dark.
        auto theme = call.get_optional<std::string>("theme");
        if (!theme) return std::unexpected(theme.error());
        if (*theme && **theme != "light" && **theme != "dark") {
          return std::unexpected(call.invalid_args(
              "theme", format_text("unknown variant `{}`, expected `light` or `dark`", **theme)));
        }
        if (call.app() == nullptr) return no_app(call);
        call.app()->set_theme(*theme);
        return null_reply();
      },
      inline_on_main);

  // Waits on a pool thread for the dialog, which lives on the main thread.
  dispatcher.add("plugin:dialog|open", [](Invocation& call) -> CommandResult {
    auto options = call.get_optional<json>("options");
    if (!options) return std::unexpected(options.error());
    json given = options->value_or(json::object());
    if (!given.is_object()) {
      return std::unexpected(call.invalid_args(
          "options", format_text("invalid type: {}, expected a map", args::describe(given))));
    }
    if (call.app() == nullptr) return no_app(call);
    // get() blocks this worker thread until the dialog's result is ready, and the result is the
    // reply.
    return CommandValue(call.app()->open_dialog(given).get());
  });

  dispatcher.add(
      "plugin:opener|open_url",
      [](Invocation& call) -> CommandResult {
        auto url = call.get<std::string>("url");
        if (!url) return std::unexpected(url.error());
        // Only links to the web, mail and phone: a page must not make the system run a
        // file or another program's handler.
        if (!openable_url(*url)) {
          return std::unexpected(sentence("Tidemark opens only web, mail and phone links."));
        }
        GError* error = nullptr;
        // Uses GIO's default handler for the URI with no launch context, and the GLib error
        // message becomes the reply when the launch fails.
        if (!g_app_info_launch_default_for_uri(url->c_str(), nullptr, &error)) {
          std::string message = error != nullptr ? error->message : "the link could not be opened";
          if (error != nullptr) g_error_free(error);
          return std::unexpected(sentence(message));
        }
        return null_reply();
      },
      inline_on_main);

  dispatcher.add(
      "plugin:process|restart",
      [](Invocation& call) -> CommandResult {
        if (call.app() == nullptr) return no_app(call);
        call.app()->restart();
        return null_reply();
      },
      inline_on_main);

  dispatcher.add(
      "plugin:event|listen",
      [](Invocation& call) -> CommandResult {
        auto event = call.get<std::string>("event");
        if (!event) return std::unexpected(event.error());
        auto handler = call.channel("handler");
        if (!handler) return std::unexpected(handler.error());
        auto page = call.page();
        // Listening needs both the app and a page, because the listener is filed under the page's
        // label.
        if (call.app() == nullptr || !page) return no_app(call);
        // The reply is whatever id the event hub returns for the listener.
        return CommandValue(json(call.app()->events().listen(*event, page->label(), *handler)));
      },
      inline_on_main);

  dispatcher.add(
      "plugin:event|unlisten",
      [](Invocation& call) -> CommandResult {
        auto event = call.get<std::string>("event");
        if (!event) return std::unexpected(event.error());
        auto id = call.get<std::uint64_t>("eventId");
        if (!id) return std::unexpected(id.error());
        if (call.app() == nullptr) return no_app(call);
        call.app()->events().unlisten(*event, *id);
        return null_reply();
      },
      inline_on_main);

  dispatcher.add(
      "plugin:resources|close",
      [](Invocation& call) -> CommandResult {
        auto rid = call.get<std::uint32_t>("rid");
        if (!rid) return std::unexpected(rid.error());
        // With no page, the close is skipped and the command still succeeds.
        if (auto page = call.page()) page->resources().close(*rid);
        return null_reply();
      },
      inline_on_main);
}

void register_test_commands(Dispatcher& dispatcher) {
  // A fatal error on the main thread.
  dispatcher.add(
      "test_crash_main_thread", [](Invocation&) -> CommandResult { diagnostics::panic(); },
      inline_on_main);

  // Sends `count` numbered messages on `onEvent` from a pool thread, replies, then sends one
  // more after the reply.
  dispatcher.add("test_channel_echo", [](Invocation& call) -> CommandResult {
    // count is read as an unsigned integer, and a count of zero sends no numbered messages, only
    // the late one.
    auto count = call.get<std::uint64_t>("count");
    if (!count) return std::unexpected(count.error());
    auto channel = call.channel("onEvent");
    if (!channel) return std::unexpected(channel.error());
    for (std::uint64_t i = 0; i < *count; ++i) channel->send(json{{"n", i}});
    // The thread holds its own copy of the channel, so the late send does not depend on this
    // invocation still existing. For example, count 3 sends n 0 to 2 now and {n:3, late:true}
    // after 200 ms.
    std::thread([late = *channel, n = *count] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      late.send(json{{"n", n}, {"late", true}});
    }).detach();
    return CommandValue(json(*count));
  });

  dispatcher.add("test_emit", [](Invocation& call) -> CommandResult {
    auto event = call.get<std::string>("event");
    if (!event) return std::unexpected(event.error());
    auto payload = call.get_optional<json>("payload");
    if (!payload) return std::unexpected(payload.error());
    if (call.app() == nullptr) return no_app(call);
    // The event goes to the page labelled main, with null as the payload when none is given.
    call.app()->events().emit_to("main", *event, payload->value_or(json(nullptr)));
    return null_reply();
  });

  // A close request on "main", as its close button sends.
  dispatcher.add(
      "test_close_main_window",
      [](Invocation& call) -> CommandResult {
        if (call.app() == nullptr) return no_app(call);
        call.app()->close_main_window();
        return null_reply();
      },
      inline_on_main);

  dispatcher.add("test_bytes", [](Invocation&) -> CommandResult {
    // A fixed byte sequence sent as raw bytes rather than as JSON.
    return CommandValue(RawBytes{{0, 1, 2, 253, 254, 255}});
  });
}

}  // namespace bramble::desktop
