#pragma once
// Atomic writes of a file's bytes: a sibling temporary file, written and synced, then renamed
// over the target. The target is never opened with O_CREAT, so a dangling symbolic link at the
// target is replaced, not followed out of its folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace bramble::core {

enum class IfExists : std::uint8_t {
  replace,  // an existing file (or link) at the target is replaced
  refuse,   // fails with std::errc::file_exists and leaves the target alone
};

struct AtomicWriteOptions {
  IfExists if_exists = IfExists::replace;
  // Exact permissions of the new file; when none, 0666 less the process umask.
  std::optional<std::filesystem::perms> mode;
  bool sync = true;  // fsync the file and its folder
};

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& target,
                                                           std::string_view bytes,
                                                           const AtomicWriteOptions& options = {});

}  // namespace bramble::core
