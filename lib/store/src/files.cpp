/*
 * POSIX helpers for the store's files. They provide an exclusive flock held for a FileLock's
 * lifetime, owner-only folders and files, the data folder found from XDG_DATA_HOME or HOME, and
 * the database's leading bytes, read to tell plain SQLite from an encrypted file. System failures
 * become StoreError through fs_error, using the errno read right after the failing call.
 */
#include "bramble/store/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace bramble::store {

namespace fs = std::filesystem;

namespace {
// Reads errno as it stands, so callers call it before close() or anything else that could change
// errno.
std::error_code last_error() { return {errno, std::generic_category()}; }
}  // namespace

Result<FileLock> FileLock::acquire(const fs::path& path) {
  // The file only carries the lock, so its contents are truncated and never used; the umask trims
  // the 0666 mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(fs_error(last_error(), "couldn't open the lock file", path));
  // Blocks until the lock is granted, retrying when a signal interrupts the wait.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    auto error = last_error();
    ::close(fd);
    return std::unexpected(fs_error(error, "couldn't lock", path));
  }
  return FileLock(fd);
}

// The moved-from lock gets -1, so its destructor closes nothing.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ >= 0) ::close(fd_);  // closing the file ends the lock
  fd_ = -1;
}

Result<void> create_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(fs_error(ec, "couldn't create", folder));
  // replace sets exactly 0700, even on a folder that already existed; parent folders that
  // create_directories made keep the mode they were created with.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(fs_error(ec, "couldn't restrict", folder));
  return {};
}

namespace encryption {

// E.g. XDG_DATA_HOME=/d gives "/d/Bramble Desk"; without it, HOME=/h gives
// "/h/.local/share/Bramble Desk".
Result<fs::path> app_support() {
  // XDG says relative values are to be ignored.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    return fs::path(data) / "Bramble Desk";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return fs::path(home) / ".local" / "share" / "Bramble Desk";
  }
  return std::unexpected(StoreError::context("no app data directory"));
}

Result<fs::path> app_database() {
  auto folder = app_support();
  if (!folder) return std::unexpected(folder.error());
  return *folder / "events.db";
}

std::array<fs::path, 4> files(const fs::path& database) {
  const auto& base = database.native();
  // Suffixes go on the whole name: events.db gives events.db-wal, events.db-shm and
  // events.db-journal.
  return {database, fs::path(base + "-wal"), fs::path(base + "-shm"), fs::path(base + "-journal")};
}

Result<std::optional<Header>> header(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file, like a file shorter than the header, gives an empty optional rather than an
    // error.
    if (errno == ENOENT) return std::optional<Header>();
    return std::unexpected(fs_error(last_error(), "couldn't open", path));
  }
  Header bytes{};
  std::size_t got = 0;
  // read may return fewer bytes than asked, so this loops until the header is full or the file
  // ends.
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto error = last_error();
      ::close(fd);
      return std::unexpected(fs_error(error, "couldn't read", path));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < bytes.size()) return std::optional<Header>();
  return std::optional<Header>(bytes);
}

// The 16 bytes include the terminating NUL of the plain SQLite magic string.
bool is_plain_sqlite(const Header& header) { return std::memcmp(header.data(), "SQLite format 3\0", 16) == 0; }

Result<bool> is_encrypted(const fs::path& path) {
  auto bytes = header(path);
  if (!bytes) return std::unexpected(bytes.error());
  return bytes->has_value() && !is_plain_sqlite(**bytes);
}

Result<void> create_private(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // An existing file counts as success, and its mode is left as it was.
    if (errno == EEXIST) return {};
    return std::unexpected(fs_error(last_error(), "couldn't create", path));
  }
  // The mask may have taken bits away; it cannot have added any, but make the mode exact.
  if (::fchmod(fd, 0600) != 0) {
    auto error = last_error();
    ::close(fd);
    return std::unexpected(fs_error(error, "couldn't restrict", path));
  }
  ::close(fd);
  return {};
}

Result<void> restrict(const fs::path& path) {
  for (const auto& file : files(path)) {
    if (::chmod(file.c_str(), 0600) != 0) {
      // Files that don't exist are skipped; any other failure stops the loop.
      if (errno == ENOENT) continue;
      return std::unexpected(fs_error(last_error(), "couldn't restrict", file));
    }
  }
  return {};
}

}  // namespace encryption
}  // namespace bramble::store
