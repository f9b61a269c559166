/*
 * Blocks every web and websocket request from a WebKit view by compiling a JSON content rule list
 * into a filter store and adding the compiled filter to the view's user content manager. cut_off
 * starts an asynchronous save of the rules() text, and compiled finishes it on the main loop. A
 * heap Pending object carries a reference to the manager and the caller's done callback between
 * the two. done runs once the filter is added or the compile fails, or at once when there is no
 * store folder.
 */
#include "bramble/desktop/offline_webview.hpp"

#include <cstdio>
#include <memory>

namespace bramble::desktop::offline_webview {
namespace {

// Lives from cut_off until compiled takes it back, and holds the manager reference that compiled
// releases.
struct Pending {
  WebKitUserContentManager* manager;
  std::function<void()> done;
};

void compiled(GObject* store, GAsyncResult* result, gpointer data) {
  // Taking ownership here frees the Pending on every path out of the callback.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  GError* error = nullptr;
  WebKitUserContentFilter* filter = webkit_user_content_filter_store_save_finish(
      WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  // A null filter means the compile failed, and error then carries the reason when WebKit gave
  // one.
  if (filter != nullptr) {
    webkit_user_content_manager_add_filter(pending->manager, filter);
    webkit_user_content_filter_unref(filter);
  } else {
    std::fprintf(stderr, "webview: the offline rule list didn't compile: %s\n",
                 error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
  }
  // These balance the manager reference taken in cut_off and the store created there, so neither
  // outlives the save.
  g_object_unref(pending->manager);
  g_object_unref(store);
  // done runs whether or not the filter was added, so a caller waiting on it is never left hanging
  // after a failed compile.
  if (pending->done) pending->done();
}

}  // namespace

// Builds a two-rule array, one rule per URL pattern, each with a block action, for example
// [{"trigger":{"url-filter":"^https?://"},"action":{"type":"block"}},...].
std::string rules() {
  std::string text = "[";
  bool first = true;
  for (const char* pattern : {"^https?://", "^wss?://"}) {
    if (!first) text += ",";
    first = false;
    text += "{\"trigger\":{\"url-filter\":\"";
    text += pattern;  // neither pattern needs JSON escaping
    text += "\"},\"action\":{\"type\":\"block\"}}";
  }
  text += "]";
  return text;
}

void cut_off(WebKitWebView* webview, const std::filesystem::path* store_folder,
             std::function<void()> done) {
  // Off the thread that owns the default main context, this returns at once and does not call
  // done.
  if (!g_main_context_is_owner(g_main_context_default())) return;
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(webview);
  // With no folder there is nowhere to compile the list, so the view keeps its network and done
  // still runs.
  if (store_folder == nullptr) {
    std::fputs("webview: no content rule list store, so the webview keeps its network\n", stderr);
    if (done) done();
    return;
  }
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(store_folder->c_str());
  std::string encoded = rules();
  GBytes* source = g_bytes_new(encoded.data(), encoded.size());
  // The extra manager reference keeps it alive until compiled adds the filter, even if the view
  // goes away first.
  auto* pending = new Pending{WEBKIT_USER_CONTENT_MANAGER(g_object_ref(manager)), std::move(done)};
  webkit_user_content_filter_store_save(store, identifier, source, nullptr, compiled, pending);
  // The save call has already been given the bytes, so this reference is dropped right away.
  g_bytes_unref(source);
}

}  // namespace bramble::desktop::offline_webview
