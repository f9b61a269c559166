#pragma once
// What the program says about itself: name, version, identifier and the page's content policy.
#include <string_view>

namespace bramble::desktop::app_info {

inline constexpr std::string_view product_name = "Tidemark";
// The one version text: the app log's "app_started" lines, the crash marker and
// "plugin:app|version" all give this.
inline constexpr std::string_view version = "0.12.0";
// The reverse-DNS identifier; also the single-instance name on the session bus.
inline constexpr std::string_view identifier = "app.tidemark.Desktop";

// The scheme that serves the front end's assets, and the dashboard preview scheme.
inline constexpr std::string_view app_scheme = "tidemark";
inline constexpr std::string_view dashboard_scheme = "tmdash";
inline constexpr std::string_view start_url = "tidemark://localhost/index.html";

inline constexpr std::string_view content_security_policy =
    "default-src 'self'; connect-src ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' asset: data:; frame-src blob: tmdash: http://tmdash.localhost; object-src blob:";

// The one argument the program reads: a start at login.
inline constexpr std::string_view background_argument = "--background";

// Set by tests only: allows a WebDriver session to take the main webview, and registers the
// test triggers.
inline constexpr const char* automation_variable = "TIDEMARK_AUTOMATION";

}  // namespace bramble::desktop::app_info
