#include "bramble/desktop/main_window.hpp"

#include <memory>

#include "bramble/desktop/app_info.hpp"

using nlohmann::json;

namespace bramble::desktop {

// A GTK window hosting one WebKit view, with theme switching, native file dialogs answered through
// futures, and close handling. Weak pointers set window_ and webview_ to null when GTK destroys
// them, which is why each method checks them first. The automation flag turns on developer extras
// and console output to stdout, and it makes a close request from the web view destroy the window.
MainWindow::MainWindow(GtkApplication* application, WebKitWebContext* context, bool automation)
    : automation_(automation) {
  window_ = GTK_WINDOW(gtk_application_window_new(application));
  std::string title(app_info::product_name);
  gtk_window_set_title(window_, title.c_str());
  gtk_window_set_default_size(window_, 1440, 900);
  GdkGeometry hints{};
  hints.min_width = 1000;
  hints.min_height = 650;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, automation);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, automation);
  // "is-controlled-by-automation" can only be set at construction.
  webview_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "user-content-manager", content, "settings", settings,
                                          "is-controlled-by-automation", automation ? TRUE : FALSE,
                                          nullptr));
  // Drops this function's references; the web view keeps the objects it was given.
  g_object_unref(content);
  g_object_unref(settings);
  g_object_add_weak_pointer(G_OBJECT(webview_), reinterpret_cast<gpointer*>(&webview_));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(webview_));
  gtk_widget_show(GTK_WIDGET(webview_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&MainWindow::on_delete), this);
  g_signal_connect(webview_, "close", G_CALLBACK(&MainWindow::on_webview_close), this);
}

void MainWindow::load(const std::string& uri) {
  if (webview_ != nullptr) webkit_web_view_load_uri(webview_, uri.c_str());
}

void MainWindow::show() {
  if (window_ == nullptr) return;
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void MainWindow::hide() {
  if (window_ != nullptr) gtk_widget_hide(GTK_WIDGET(window_));
}

// The first call records the system preference. nullopt restores it, and any theme other than
// "dark" selects light.
void MainWindow::set_theme(const std::optional<std::string>& theme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return;
  if (!system_prefers_dark_) {
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    system_prefers_dark_ = dark;
  }
  gboolean dark = theme ? (*theme == "dark" ? TRUE : FALSE) : *system_prefers_dark_;
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

std::future<json> MainWindow::open_dialog(const json& options) {
  auto promise = std::make_shared<std::promise<json>>();
  auto future = promise->get_future();
  // Reads the option keys directory, multiple, title, defaultPath and filters; missing or
  // wrong-typed title and path fall back.
  bool directory = options.value("directory", false);
  bool multiple = options.value("multiple", false);
  std::string title = options.contains("title") && options["title"].is_string()
                          ? options["title"].get<std::string>()
                          : std::string(directory ? "Choose a folder" : "Choose a file");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), window_,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
    gtk_file_chooser_set_current_folder(chooser, options["defaultPath"].get<std::string>().c_str());
  }
  if (options.contains("filters") && options["filters"].is_array()) {
    for (const auto& filter : options["filters"]) {
      if (!filter.is_object()) continue;
      GtkFileFilter* file_filter = gtk_file_filter_new();
      gtk_file_filter_set_name(file_filter, filter.value("name", std::string()).c_str());
      if (filter.contains("extensions") && filter["extensions"].is_array()) {
        for (const auto& extension : filter["extensions"]) {
          if (extension.is_string()) {
            // Example: extension "png" becomes the pattern "*.png".
            gtk_file_filter_add_pattern(file_filter, ("*." + extension.get<std::string>()).c_str());
          }
        }
      }
      gtk_file_chooser_add_filter(chooser, file_filter);
    }
  }
  struct Pending {
    std::shared_ptr<std::promise<json>> promise;
    bool multiple;
  };
  // Freed by the response handler through unique_ptr once the dialog answers.
  auto* pending = new Pending{promise, multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    // A cancel gives null. A single selection gives the first path string, or null if none came
    // back, and multiple selection gives an array.
    json answer = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
      json paths = json::array();
      for (GSList* item = files; item != nullptr; item = item->next) {
        paths.push_back(static_cast<char*>(item->data));
        g_free(item->data);
      }
      g_slist_free(files);
      if (pending->multiple) {
        answer = paths;
      } else if (!paths.empty()) {
        answer = paths[0];
      }
    }
    pending->promise->set_value(answer);
    // Drops the reference that gtk_file_chooser_native_new returned.
    g_object_unref(native);
  }), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  return future;
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self_pointer) {
  auto* self = static_cast<MainWindow*>(self_pointer);
  // When close_instead returns true, the delete is stopped and the window stays.
  if (self->close_instead && self->close_instead()) return TRUE;
  return FALSE;
}

void MainWindow::on_webview_close(WebKitWebView*, gpointer self_pointer) {
  // A WebDriver session that ends closes its browsing context: that ends the program. A page
  // script's window.close() is ignored otherwise.
  auto* self = static_cast<MainWindow*>(self_pointer);
  if (self->automation_ && self->window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(self->window_));
}

}  // namespace bramble::desktop
