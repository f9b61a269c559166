#pragma once
// File-level helpers of the database: the app-data folder, the database's four files, private
// folders and files, and whole-file advisory locks.
#include <array>
#include <filesystem>
#include <optional>

#include "bramble/store/error.hpp"

namespace bramble::store {

// An exclusive flock(2) lock on a whole file, held until the object is destroyed (the file is
// closed). flock locks belong to the open file, so two openers in one process exclude each
// other as well as two processes.
class FileLock {
 public:
  // Opens `path` for writing (created 0666 before the file-creation mask, cut to empty) and
  // waits as long as needed for the exclusive lock.
  static Result<FileLock> acquire(const std::filesystem::path& path);

  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

  bool held() const { return fd_ >= 0; }
  void release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates `folder` with its missing parents (0777 before the mask), then sets it to 0700.
Result<void> create_private_folder(const std::filesystem::path& folder);

namespace encryption {

// The application-data folder: $XDG_DATA_HOME/"Bramble Desk", else ~/.local/share/"Bramble Desk";
// "no app data directory" when neither can be found.
Result<std::filesystem::path> app_support();
// app_support() joined with "events.db".
Result<std::filesystem::path> app_database();

// The database file and its "-wal", "-shm" and "-journal" companions, in that order.
std::array<std::filesystem::path, 4> files(const std::filesystem::path& database);

using Header = std::array<unsigned char, 16>;
// The first 16 bytes of the file; none when it does not exist or is shorter.
Result<std::optional<Header>> header(const std::filesystem::path& path);
bool is_plain_sqlite(const Header& header);
// Whether the file holds 16 bytes other than the plain SQLite header.
Result<bool> is_encrypted(const std::filesystem::path& path);
// Creates the file empty with mode 0600 when missing; an existing file is left untouched.
Result<void> create_private(const std::filesystem::path& path);
// Sets 0600 on each of the database's files that exists.
Result<void> restrict(const std::filesystem::path& path);

}  // namespace encryption
}  // namespace bramble::store
