/*
 * Unit tests for the desktop shell's smaller parts, each called directly without starting the
 * program: the embedded front-end assets and their fallback to the page, the asset and dashboard
 * scheme answers with their headers, the offline blocking rules, which links may be opened outside
 * the app, the data folders derived from XDG variables, and the autostart entry. The Environment
 * helper lets the path and autostart tests change process variables and have them put back when
 * the test's scope ends, so later tests see the environment they started with.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "bramble/desktop/app_info.hpp"
#include "bramble/desktop/assets.hpp"
#include "bramble/desktop/autostart.hpp"
#include "bramble/desktop/dashboards.hpp"
#include "bramble/desktop/offline_webview.hpp"
#include "bramble/desktop/paths.hpp"
#include "bramble/desktop/schemes.hpp"
#include "bramble/desktop/shell_commands.hpp"

namespace fs = std::filesystem;
using namespace bramble::desktop;

namespace {

// Sets environment variables for one test and puts the old values back.
class Environment {
 public:
  // Saves the variable's current value, or nullopt when it is unset, before changing it; a null
  // `value` unsets the variable. Setting the same name twice saves two entries, the first holding
  // the value from before the test.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  // Restores from the newest save to the oldest. For example, HOME set to "/home/user" and then to
  // nullptr saves the original value and then "/home/user"; walking backwards puts "/home/user"
  // back first and the original last, so the original wins.
  ~Environment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1); else ::unsetenv(it->first.c_str());
    }
  }

 private:
  // Each entry pairs a variable name with the value it had just before that set call; nullopt
  // means it was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Copies the looked-up asset's bytes into a string so the tests can search its text.
std::string asset_text(std::string_view path) {
  const auto& asset = assets::lookup(path);
  return {reinterpret_cast<const char*>(asset.data), asset.size};
}

}  // namespace

TEST(Assets, ServeTheFrontEndAndFallBackToThePage) {
  std::string page = asset_text("/index.html");
  EXPECT_NE(page.find(R"(<html lang="en-AU">)"), std::string::npos);
  EXPECT_NE(page.find("<title>Tidemark</title>"), std::string::npos);
  EXPECT_NE(page.find(R"(<div id="app"></div>)"), std::string::npos);
  // Each of these has no exact asset (the bare root, a missing file, an empty path, a folder), and
  // each resolves to the page entry itself.
  for (const char* unknown : {"/", "/no/such/file.js", "/index.html?x=1", "", "/assets/"}) {
    EXPECT_EQ(assets::lookup(unknown).path, "/index.html") << unknown;
  }
  // A query after the path is ignored when matching, so the versioned URL still finds the script
  // and not the fallback page.
  EXPECT_EQ(assets::lookup("/assets/app.js?v=2").path, "/assets/app.js");
  EXPECT_NE(asset_text("/assets/app.js").find("invoke"), std::string::npos);

  // The asset answer takes its content type from the file extension and adds a fixed
  // Content-Security-Policy; this expected text must change together with the policy.
  auto answer = schemes::answer_asset_request("/assets/app.css");
  EXPECT_EQ(answer.content_type, "text/css");
  EXPECT_EQ(answer.headers.at("Content-Security-Policy"),
            "default-src 'self'; connect-src ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' asset: data:; frame-src blob: tmdash: http://tmdash.localhost; object-src blob:");
  // An unknown path is answered with the page, so its type is HTML.
  EXPECT_EQ(schemes::answer_asset_request("/x").content_type, "text/html");
  EXPECT_EQ(assets::content_type("/assets/app.js"), "text/javascript");
  EXPECT_EQ(assets::content_type("/assets/Geist-latin.woff2"), "font/woff2");
}

TEST(DashboardScheme, AnswersClosedForUnknownTokensAndServesLivePages) {
  Dashboards dashboards;
  // A token with no registered page gets a plain-text closed notice rather than an error.
  auto closed = answer_dashboard_request(dashboards, "nothing");
  EXPECT_EQ(closed.body, "This dashboard preview has closed.");
  EXPECT_EQ(closed.content_type, "text/plain; charset=utf-8");
  // A page is registered under a token with its body and its own policy; the answer passes that
  // policy through unchanged and adds the no-store, nosniff and no-referrer headers.
  dashboards.add_page("t1", {"<h1>Sales</h1>", "default-src 'none'"});
  auto live = answer_dashboard_request(dashboards, "t1");
  EXPECT_EQ(live.body, "<h1>Sales</h1>");
  EXPECT_EQ(live.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(live.headers.at("Cache-Control"), "no-store");
  EXPECT_EQ(live.headers.at("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(live.headers.at("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(live.headers.at("Content-Security-Policy"), "default-src 'none'");
}

TEST(OfflineRules, AreTheTwoBlockRulesExactly) {
  // The rules are compared as exact JSON text, so key order and spacing matter; the two rules
  // block any http(s) URL and any ws(s) URL.
  EXPECT_EQ(offline_webview::rules(),
            R"([{"trigger":{"url-filter":"^https?://"},"action":{"type":"block"}},{"trigger":{"url-filter":"^wss?://"},"action":{"type":"block"}}])");
  EXPECT_STREQ(offline_webview::identifier, "tidemark-offline");
}

TEST(Opener, OpensOnlyWebMailAndPhoneLinks) {
  // Scheme matching ignores case ("HTTP" passes), and mailto and tel links are allowed alongside
  // web links.
  for (const char* yes : {"https://example.com/a", "HTTP://example.com", "mailto:a@b.c", "tel:+61 2"}) {
    EXPECT_TRUE(openable_url(yes)) << yes;
  }
  // Refused: file, javascript, ssh, smb, the app's own scheme, the empty string, and "https:" with
  // no "//" after it.
  for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "ssh://host", "https:relative", "",
                         "tidemark://localhost/index.html", "smb://server/share"}) {
    EXPECT_FALSE(openable_url(no)) << no;
  }
}

TEST(Paths, FollowTheXdgFolders) {
  Environment env;
  env.set("XDG_DATA_HOME", "/data");
  env.set("HOME", "/home/user");
  // With an absolute XDG_DATA_HOME, the app folder is "Bramble Desk" inside it, and it holds both
  // events.db and logs.
  EXPECT_EQ(paths::app_database().value(), fs::path("/data/Bramble Desk/events.db"));
  EXPECT_EQ(paths::logs_dir().value(), fs::path("/data/Bramble Desk/logs"));
  // A relative XDG_DATA_HOME is ignored and HOME/.local/share is used instead.
  env.set("XDG_DATA_HOME", "relative/ignored");
  EXPECT_EQ(paths::app_data_dir().value(), fs::path("/home/user/.local/share/Bramble Desk"));
  // With both variables unset there is no folder, and the error text is returned in place of a
  // path.
  env.set("XDG_DATA_HOME", nullptr);
  env.set("HOME", nullptr);
  EXPECT_EQ(paths::app_data_dir().error(), "no app data directory");
}

TEST(Autostart, WritesAnEntryThatStartsTheProgramInTheBackground) {
  // The path is written inside double quotes with its space kept. Its own double quote comes out
  // in the file as two backslashes followed by the quote, and --background follows the closing
  // quote.
  EXPECT_EQ(autostart::entry_text("/opt/Tide Mark/tide\"mark"),
            "[Desktop Entry]\nType=Application\nName=Tidemark\n"
            "Exec=\"/opt/Tide Mark/tide\\\\\"mark\" --background\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");

  std::random_device random;
  // A random name under the temp directory keeps repeated or parallel runs from sharing an
  // autostart folder.
  fs::path config = fs::temp_directory_path() / ("tidemark-autostart-" + std::to_string(random()));
  Environment env;
  env.set("XDG_CONFIG_HOME", config.c_str());
  // The entry is looked for under XDG_CONFIG_HOME/autostart, so a fresh folder starts disabled.
  EXPECT_FALSE(autostart::enabled().value());
  ASSERT_TRUE(autostart::set_enabled(true));
  EXPECT_TRUE(autostart::enabled().value());
  fs::path entry = config / "autostart" / "app.tidemark.Desktop.desktop";
  std::ifstream in(entry);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find(" --background\n"), std::string::npos) << text;
  // The entry must name this process's own executable path.
  EXPECT_NE(text.find(paths::executable().value().string()), std::string::npos) << text;
  // No ".tmp" file may be left beside the entry once it has been written.
  EXPECT_FALSE(fs::exists(config / "autostart" / "app.tidemark.Desktop.desktop.tmp"));
  ASSERT_TRUE(autostart::set_enabled(false));
  // Disabling removes the entry file.
  EXPECT_FALSE(fs::exists(entry));
  fs::remove_all(config);
}
