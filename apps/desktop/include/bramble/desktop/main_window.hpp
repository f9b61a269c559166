#pragma once
// The window "main": title "Tidemark", 1440 × 900, at least 1000 × 650, created hidden, with the
// front end's webview inside. A close request asks `close_instead` first: when it answers true
// the window stays (hidden, for example) instead of being destroyed.
#include <functional>
#include <future>
#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

namespace bramble::desktop {

class MainWindow {
 public:
  static constexpr const char* label = "main";

  MainWindow(GtkApplication* application, WebKitWebContext* context, bool automation);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const { return window_; }
  WebKitWebView* webview() const { return webview_; }
  // False once the window is destroyed.
  bool exists() const { return window_ != nullptr; }

  void load(const std::string& uri);
  void show();
  void hide();
  void set_theme(const std::optional<std::string>& theme);
  // Runs a native open dialog; the future gives a path, a list of paths or null.
  std::future<nlohmann::json> open_dialog(const nlohmann::json& options);

  std::function<bool()> close_instead;

 private:
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  static void on_webview_close(WebKitWebView* webview, gpointer self);

  GtkWindow* window_ = nullptr;
  WebKitWebView* webview_ = nullptr;
  bool automation_;
  std::optional<gboolean> system_prefers_dark_;
};

}  // namespace bramble::desktop
