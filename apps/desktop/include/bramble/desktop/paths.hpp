#pragma once
// Where the program keeps its files on Linux, following the XDG base directories.
#include <expected>
#include <filesystem>
#include <string>

namespace bramble::desktop::paths {

// $XDG_DATA_HOME/"Bramble Desk", else ~/.local/share/"Bramble Desk"; "no app data directory"
// when neither variable gives an absolute folder. Nothing is created.
std::expected<std::filesystem::path, std::string> app_data_dir();
// "events.db" in the app-data folder.
std::expected<std::filesystem::path, std::string> app_database();
// The folder "logs" beside "events.db".
std::expected<std::filesystem::path, std::string> logs_dir();
// $XDG_CACHE_HOME/"Bramble Desk", else ~/.cache/"Bramble Desk".
std::expected<std::filesystem::path, std::string> cache_dir();
// $XDG_CONFIG_HOME, else ~/.config (the user's configuration root, for autostart entries).
std::expected<std::filesystem::path, std::string> config_home();
// The folder "resources" beside the program's executable.
std::expected<std::filesystem::path, std::string> resource_dir();
// The running program's executable.
std::expected<std::filesystem::path, std::string> executable();

}  // namespace bramble::desktop::paths
