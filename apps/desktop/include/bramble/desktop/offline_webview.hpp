#pragma once
// Cuts the main webview off the network: a WebKit content rule list that blocks every load whose
// URL starts with http, https, ws or wss. The app's own schemes, data: and blob: are untouched.
#include <filesystem>
#include <functional>
#include <string>

#include <webkit2/webkit2.h>

namespace bramble::desktop::offline_webview {

inline constexpr const char* identifier = "tidemark-offline";

// The encoded rules, exactly as WebKit compiles them.
std::string rules();

// Compiles the rules in the filter store at `store_folder` (none: no store) and adds them to
// the webview's content manager. `done` runs on the main thread once the list is attached or
// has failed (the failure is written to standard error; the webview then keeps its network).
void cut_off(WebKitWebView* webview, const std::filesystem::path* store_folder,
             std::function<void()> done);

}  // namespace bramble::desktop::offline_webview
