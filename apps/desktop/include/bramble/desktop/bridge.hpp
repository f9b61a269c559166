#pragma once
// The IPC bridge of one webview. The page calls window.__TIDEMARK__.invoke(name, args), which
// posts to the script message handler "tidemark" and gets a Promise of the reply. Only the top
// frame of the app's own page can call: each load injects a fresh secret into the top frame
// alone, and a message without it is refused (dashboard frames run model-written scripts).
// Channel messages and events reach the page through evaluated script calls, in order.
#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "bramble/desktop/dispatcher.hpp"

namespace bramble::desktop {

class Bridge {
 public:
  // Attaches to the webview's content manager and load events. The webview must outlive the bridge.
  Bridge(WebKitWebView* webview, std::string label, Dispatcher& dispatcher, MainThread& main);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The bridge script with a secret in it (what the top frame gets at each load).
  static std::string bootstrap_script(const std::string& secret);
  // The text the page's promise receives for one reply.
  static std::string reply_text(const Reply& reply);

 private:
  class WebPage;
  void new_load();
  static void on_load_changed(WebKitWebView* webview, WebKitLoadEvent event, gpointer self);
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);

  WebKitWebView* webview_;
  WebKitUserContentManager* manager_;
  std::string label_;
  Dispatcher& dispatcher_;
  MainThread& main_;
  std::string secret_;
  std::shared_ptr<WebPage> page_;
  gulong load_handler_ = 0;
  gulong message_handler_ = 0;
};

}  // namespace bramble::desktop
