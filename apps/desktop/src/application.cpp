/*
 * Runs the desktop program as a GTK application around one WebKit main window. run registers the
 * GApplication, falling back to a non-unique one without a session bus. The first activate builds
 * the web context, window and bridge; set_up then registers the managed singletons and loads the
 * front end only after the offline rules are attached. Later activations just show the window.
 * AppHandle calls from any thread are posted to the GLib main thread, and a requested restart
 * re-executes the program once the main loop has ended.
 */
#include "bramble/desktop/application.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bramble/desktop/app_info.hpp"
#include "bramble/desktop/bridge.hpp"
#include "bramble/desktop/crash.hpp"
#include "bramble/desktop/dashboards.hpp"
#include "bramble/desktop/diagnostics.hpp"
#include "bramble/desktop/events.hpp"
#include "bramble/desktop/glib_main_thread.hpp"
#include "bramble/desktop/main_window.hpp"
#include "bramble/desktop/offline_webview.hpp"
#include "bramble/desktop/paths.hpp"
#include "bramble/desktop/schemes.hpp"
#include "bramble/desktop/shell_commands.hpp"
#include "bramble/desktop/stand_ins.hpp"

namespace fs = std::filesystem;

namespace bramble::desktop {
namespace {

bool automation_requested() {
  const char* value = std::getenv(app_info::automation_variable);
  return value != nullptr && std::string_view(value) == "1";
}

class Application final : public AppHandle {
 public:
  Application(int argc, char** argv, Components components)
      : arguments_(argv, argv + argc),
        components_(std::move(components)),
        automation_(automation_requested()),
        dispatcher_(main_thread_, state_, this) {
    // Only the background flag is read from the arguments; the whole list is kept for a restart.
    for (int i = 1; i < argc; ++i) {
      if (std::string_view(argv[i]) == app_info::background_argument) background_ = true;
    }
    register_shell_commands(dispatcher_);
    register_plugin_commands(dispatcher_);
    if (automation_) register_test_commands(dispatcher_);
    // The components' own command groups are added after the shell, plugin and test commands.
    for (const auto& add_commands : components_.commands) add_commands(dispatcher_);
  }

  int run() {
    std::string identifier(app_info::identifier);
    app_ = gtk_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
      // Without a session bus there is no single-instance check; the program still starts.
      std::fprintf(stderr, "Tidemark: starting without the single-instance check: %s\n",
                   error != nullptr ? error->message : "no session bus");
      if (error != nullptr) g_error_free(error);
      g_object_unref(app_);
      app_ = gtk_application_new(identifier.c_str(), G_APPLICATION_NON_UNIQUE);
    }
    g_signal_connect(app_, "activate", G_CALLBACK(&Application::on_activate), this);
    g_signal_connect(app_, "shutdown", G_CALLBACK(&Application::on_shutdown), this);
    // The program reads its own arguments: GApplication would refuse unknown ones.
    char* program_only[] = {arguments_[0].data(), nullptr};
    int status = g_application_run(G_APPLICATION(app_), 1, program_only);
    // The loop has ended. The bridge is dropped before the window it was built from, then the
    // application object. Only after that does a requested restart replace the process.
    bridge_.reset();
    window_.reset();
    g_object_unref(app_);
    app_ = nullptr;
    if (restart_requested_) exec_self();
    return status;
  }

  // AppHandle
  State& state() override { return state_; }
  Events& events() override { return events_; }
  void show_main_window() override {
    // Window work is posted to the main thread, so these methods may be called from any thread.
    main_thread_.post([this] {
      if (window_) window_->show();
      if (auto notifications = state_.get<Notifications>()) notifications->refresh_badge();
    });
  }
  void close_main_window() override {
    main_thread_.post([this] {
      // Does nothing when no window was built or it no longer exists.
      if (window_ && window_->exists()) gtk_window_close(window_->window());
    });
  }
  void exit() override {
    main_thread_.post([this] {
      if (app_ != nullptr) g_application_quit(G_APPLICATION(app_));
    });
  }
  void restart() override {
    // The flag is set before quitting, so run sees it after the loop ends; it is atomic because
    // the call may come from a thread other than the main one.
    restart_requested_ = true;
    exit();
  }
  void set_theme(const std::optional<std::string>& theme) override {
    if (window_) window_->set_theme(theme);
  }
  std::future<nlohmann::json> open_dialog(const nlohmann::json& options) override {
    // The dialog must be opened on the main thread, so the posted task hands back the window's own
    // future through a promise. With no window, that future resolves to null.
    auto result = std::make_shared<std::promise<std::future<nlohmann::json>>>();
    auto outer = result->get_future();
    main_thread_.post([this, options, result] {
      if (window_) {
        result->set_value(window_->open_dialog(options));
      } else {
        std::promise<nlohmann::json> none;
        none.set_value(nullptr);
        result->set_value(none.get_future());
      }
    });
    // The deferred future does no work until get(). get() then waits on the caller's thread, first
    // for the posted task and then for the dialog's answer.
    return std::async(std::launch::deferred, [outer = std::move(outer)]() mutable {
      return outer.get().get();
    });
  }

 private:
  static void on_activate(GApplication*, gpointer self_pointer) {
    auto* self = static_cast<Application*>(self_pointer);
    if (self->started_) {
      // A second launch: the running instance shows "main"; its arguments are ignored.
      self->show_main_window();
      return;
    }
    self->started_ = true;
    self->create_main_window();
    // A set_up failure is printed and ends in diagnostics::panic; in the code here only a missing
    // resource folder fails it.
    if (auto done = self->set_up(); !done) {
      std::fprintf(stderr, "Failed to setup app: %s\n", done.error().c_str());
      diagnostics::panic();
    }
  }

  static void on_shutdown(GApplication*, gpointer self_pointer) {
    // Exit steps: the controlled browser is shut down with the main thread blocked.
    (void)self_pointer;
    // The browser is shut down on another thread while this handler waits for it. The application
    // therefore does not finish shutting down before the browser has.
    auto done = std::async(std::launch::async, [] { browser_manager().shutdown(); });
    done.wait();
  }

  void create_main_window() {
    WebKitWebsiteDataManager* data = nullptr;
    auto app_data = paths::app_data_dir();
    auto cache = paths::cache_dir();
    // Webview data and cache go into "webview" folders under the app data and cache folders. If
    // either folder is unknown, the context uses WebKit's defaults.
    if (app_data && cache) {
      data = webkit_website_data_manager_new("base-data-directory", (*app_data / "webview").c_str(),
                                             "base-cache-directory", (*cache / "webview").c_str(),
                                             nullptr);
    }
    context_ = data != nullptr ? webkit_web_context_new_with_website_data_manager(data)
                               : webkit_web_context_new();
    // The context holds its own reference to the data manager, so this one is released.
    if (data != nullptr) g_object_unref(data);
    // The registry is looked up at each request, so previews start working once set_up has
    // registered Dashboards.
    schemes::register_schemes(context_, [this] { return state_.get<Dashboards>(); });
    if (automation_) {
      webkit_web_context_set_automation_allowed(context_, TRUE);
      g_signal_connect(context_, "automation-started", G_CALLBACK(&Application::on_automation_started), this);
    }
    window_ = std::make_unique<MainWindow>(app_, context_, automation_);
    g_object_unref(context_);
    // Closing "main" hides it while the scheduler says keep_running. Before set_up registers a
    // scheduler, or while the flag is clear, the window really closes.
    window_->close_instead = [this] {
      auto scheduler = state_.get<Scheduler>();
      if (!scheduler || !scheduler->keep_running()) return false;
      window_->hide();
      return true;
    };
    bridge_ = std::make_unique<Bridge>(window_->webview(), MainWindow::label, dispatcher_, main_thread_);
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    std::string name(app_info::product_name);
    webkit_application_info_set_name(info, name.c_str());
    webkit_application_info_set_version(info, 0, 12, 0);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // Automation sessions get the existing main webview instead of a new one, or null when no
    // window exists.
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) {
      auto* app = static_cast<Application*>(self);
      return app->window_ ? app->window_->webview() : nullptr;
    }), self);
  }

  std::expected<void, std::string> set_up() {
    diagnostics::start();
    if (auto database = paths::app_database()) {
      // The browser profile sits beside events.db; with no app data folder, the browser manager is
      // left unconfigured.
      browser_manager().configure(database->parent_path() / "browser-profile");
    }
    auto resource_folder = paths::resource_dir();
    if (!resource_folder) return std::unexpected(resource_folder.error());
    Resources resources = Resources::in_dir(*resource_folder);
    auto store = components_.make_store ? components_.make_store() : std::make_shared<stand_in::Store>();
    // Each manage keeps the first value of its type. Store goes in before accounts are started
    // with it, and Scheduler is registered last, so close_instead sees no scheduler until set_up
    // has finished.
    state_.manage(std::make_shared<Resources>(resources));
    state_.manage<Store>(store);
    auto notifications = components_.make_notifications ? components_.make_notifications()
                                                        : std::make_shared<stand_in::Notifications>();
    state_.manage<Notifications>(notifications);
    state_.manage(std::make_shared<Dashboards>());
    notifications->refresh_badge();
    auto accounts = components_.start_accounts ? components_.start_accounts(*this, store)
                                               : std::make_shared<stand_in::Accounts>();
    state_.manage<Accounts>(accounts);
    auto reporter = components_.make_reporter ? components_.make_reporter()
                                              : std::make_shared<stand_in::Reporter>();
    state_.manage<Reporter>(reporter);
    reporter->start();
    // The front end loads once the offline rules are in place, so no load of it runs unguarded.
    // Without a cache folder the rule list still compiles, in a private temporary folder.
    auto cache = paths::cache_dir();
    // The uid in the temporary folder name keeps the users of one machine apart.
    fs::path filter_folder = cache ? *cache / "content-filters"
                                   : fs::path(g_get_tmp_dir()) /
                                         ("tidemark-content-filters-" + std::to_string(::getuid()));
    offline_webview::cut_off(window_->webview(), &filter_folder, [this] {
      if (window_) window_->load(std::string(app_info::start_url));
    });
    // At a background start the window stays hidden; the scheduler may show it later through
    // show_main_window.
    if (!background_) window_->show();
    // On Linux there is no dock icon to hide at a background start.
    auto scheduler = components_.start_scheduler
                         ? components_.start_scheduler(*this, store, resources, background_)
                         : std::shared_ptr<Scheduler>(stand_in::Scheduler::start(
                               background_, [this] { show_main_window(); }));
    state_.manage<Scheduler>(scheduler);
    return {};
  }

  // execv replaces the process and keeps the same arguments. It returns only on failure, which is
  // reported before exiting with status 1.
  [[noreturn]] void exec_self() {
    std::vector<char*> argv;
    for (auto& argument : arguments_) argv.push_back(argument.data());
    argv.push_back(nullptr);
    auto program = paths::executable();
    // The executable's own path is preferred; argv[0] is the fallback when that path can't be
    // found.
    std::string path = program ? program->string() : arguments_[0];
    ::execv(path.c_str(), argv.data());
    std::perror("Tidemark couldn't start again");
    std::_Exit(1);
  }

  std::vector<std::string> arguments_;
  Components components_;
  bool automation_;
  bool background_ = false;
  bool started_ = false;
  std::atomic<bool> restart_requested_{false};
  GlibMainThread main_thread_;
  State state_;
  Events events_;
  // Declared after main_thread_ and state_, so both exist when the constructor hands them to the
  // dispatcher.
  Dispatcher dispatcher_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<MainWindow> window_;
  std::unique_ptr<Bridge> bridge_;
};

}  // namespace

int run(int argc, char** argv, Components components) {
  // The panic hook is installed before anything else of the application is built.
  diagnostics::install_panic_hook();
  Application application(argc, argv, std::move(components));
  return application.run();
}

}  // namespace bramble::desktop
