#pragma once
// Launch at login on Linux: an XDG autostart entry that starts the program with "--background".
#include <expected>
#include <filesystem>
#include <string>

namespace bramble::desktop::autostart {

// "autostart/<identifier>.desktop" in the user's configuration folder.
std::expected<std::filesystem::path, std::string> entry_path();
// The entry's text for that program.
std::string entry_text(const std::filesystem::path& program);
// Writes the entry for the running program (atomically), or removes it.
std::expected<void, std::string> set_enabled(bool enabled);
std::expected<bool, std::string> enabled();

}  // namespace bramble::desktop::autostart
