/*
 * Resolves the app's folders and files under the XDG base directories, along with the running
 * program and its bundled resources. Each function returns either a path or an error text, and a
 * failed lookup passes its error up unchanged through each function that builds on it. The data,
 * database and logs paths chain through one another, and cache and config each read their own XDG
 * variable.
 */
#include "bramble/desktop/paths.hpp"

#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace bramble::desktop::paths {
namespace {

// XDG says relative values are to be ignored.
std::expected<fs::path, std::string> xdg_folder(const char* variable, const char* fallback,
                                                std::string_view error) {
  // Only an absolute value counts, so XDG_DATA_HOME=data falls through to the HOME fallback.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return fs::path(value);
  }
  // With neither an absolute variable nor an absolute HOME, the caller gets the given error text.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return fs::path(home) / fallback;
  }
  return std::unexpected(std::string(error));
}

}  // namespace

// For example, XDG_DATA_HOME unset and HOME=/home/u gives /home/u/.local/share/Bramble Desk.
std::expected<fs::path, std::string> app_data_dir() {
  auto root = xdg_folder("XDG_DATA_HOME", ".local/share", "no app data directory");
  if (!root) return root;
  return *root / "Bramble Desk";
}

std::expected<fs::path, std::string> app_database() {
  auto folder = app_data_dir();
  if (!folder) return folder;
  return *folder / "events.db";
}

std::expected<fs::path, std::string> logs_dir() {
  auto database = app_database();
  if (!database) return database;
  // This is the database's folder, which is the app data folder, so the result is <app data>/logs.
  return database->parent_path() / "logs";
}

std::expected<fs::path, std::string> cache_dir() {
  auto root = xdg_folder("XDG_CACHE_HOME", ".cache", "no cache directory");
  if (!root) return root;
  return *root / "Bramble Desk";
}

std::expected<fs::path, std::string> config_home() {
  return xdg_folder("XDG_CONFIG_HOME", ".config", "no configuration directory");
}

std::expected<fs::path, std::string> executable() {
  std::error_code ec;
  // This reads the Linux /proc link to the running binary, so it fails where /proc is not mounted.
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("the program's own file can't be found: " + ec.message());
  return program;
}

std::expected<fs::path, std::string> resource_dir() {
  auto program = executable();
  if (!program) return program;
  // Resources sit in a folder beside the binary, such as /opt/app/bin/resources for
  // /opt/app/bin/app.
  return program->parent_path() / "resources";
}

}  // namespace bramble::desktop::paths
