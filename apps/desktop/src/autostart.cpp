/*
 * Manages a desktop entry in the user's autostart folder that launches the program at login in the
 * background. entry_path names the file after the app identifier under the config home. entry_text
 * builds its contents. set_enabled either writes the entry through a temporary file and a rename,
 * or removes it. enabled only reports whether the file exists and does not read it.
 */
#include "bramble/desktop/autostart.hpp"

#include <fstream>
#include <system_error>

#include "bramble/desktop/app_info.hpp"
#include "bramble/desktop/paths.hpp"

namespace fs = std::filesystem;

namespace bramble::desktop::autostart {
namespace {

// One argument of an Exec line: quoted, with the characters the desktop-entry format reserves
// inside quotes escaped, then the backslashes escaped once more for the string value.
std::string exec_argument(const std::string& argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    // Worked example: the argument a"b\c first becomes "a\"b\\c", then every backslash is doubled,
    // giving "a\\"b\\\\c".
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    value += c;
  }
  return value;
}

}  // namespace

std::expected<fs::path, std::string> entry_path() {
  auto config = paths::config_home();
  // A config-home error passes through unchanged as this function's error.
  if (!config) return config;
  return *config / "autostart" / (std::string(app_info::identifier) + ".desktop");
}

std::string entry_text(const fs::path& program) {
  std::string text = "[Desktop Entry]\nType=Application\nName=";
  text += app_info::product_name;
  text += "\nExec=" + exec_argument(program.string()) + " " + std::string(app_info::background_argument);
  text += "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

std::expected<void, std::string> set_enabled(bool on) {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (!on) {
    // std::filesystem::remove reports no error when the file is already absent, so disabling twice
    // succeeds.
    fs::remove(*path, ec);
    if (ec) return std::unexpected("Tidemark couldn't remove its login item: " + ec.message());
    return {};
  }
  auto program = paths::executable();
  if (!program) return std::unexpected(program.error());
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected("Tidemark couldn't create the autostart folder: " + ec.message());
  // The entry is written beside its final path and then renamed over it, so the final path holds
  // either the previous entry or the complete new one.
  fs::path temporary = *path;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << entry_text(*program);
    out.flush();
    if (!out) return std::unexpected("Tidemark couldn't write its login item.");
  }
  fs::rename(temporary, *path, ec);
  if (ec) {
    // Clears the leftover temporary file. Any error from this cleanup is dropped because ec is not
    // checked again.
    fs::remove(temporary, ec);
    return std::unexpected("Tidemark couldn't write its login item.");
  }
  return {};
}

std::expected<bool, std::string> enabled() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  // If the existence check itself fails, the result is false rather than an error.
  return fs::exists(*path, ec);
}

}  // namespace bramble::desktop::autostart
