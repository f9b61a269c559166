/*
 * Replaces a file's contents by writing a hidden temporary file in the same folder and then moving
 * it onto the target, so the target name never points at a partly written file. The temporary name
 * gets a random hex suffix and is created exclusively; after that, any failing step closes and
 * removes it before returning the error. Options set the file mode, request fsync of the file and
 * then its folder, and choose between replacing an existing target (rename) and refusing to
 * (link).
 */
#include "bramble/core/atomic_file.hpp"

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bramble::core {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Eight random bytes become sixteen lowercase hex characters.
std::string random_suffix() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

// write may accept fewer bytes than asked, so it loops on the rest; an interrupted call is
// retried, and any other failure leaves errno for the caller.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                           const AtomicWriteOptions& options) {
  // A path such as "out/" has no file name to write to.
  if (!target.has_filename()) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  std::filesystem::path folder = target.parent_path();
  // A bare name like "notes.txt" has an empty parent, so the temporary file goes in the current
  // folder.
  if (folder.empty()) folder = ".";
  std::filesystem::path temp;
  int fd = -1;
  // Up to 16 names are tried; only EEXIST moves on to a new suffix, any other open error ends the
  // write.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = folder / ("." + target.filename().string() + ".tmp-" + random_suffix());
    // The temporary name is fresh: O_EXCL and O_NOFOLLOW keep it from landing anywhere else.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return std::unexpected(last_error());
  }
  // All 16 names were already taken.
  if (fd < 0) return std::unexpected(std::make_error_code(std::errc::file_exists));

  // Closes the descriptor if still open and removes the temporary file, whatever step failed.
  auto abandon = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(ec);
  };
  // Set explicitly because the 0666 given to open is reduced by the umask.
  if (options.mode && ::fchmod(fd, static_cast<mode_t>(*options.mode)) != 0) return abandon(last_error());
  if (!write_all(fd, bytes)) return abandon(last_error());
  if (options.sync && ::fsync(fd) != 0) return abandon(last_error());
  // fd is marked closed before abandon so it is not closed a second time.
  if (::close(fd) != 0) {
    fd = -1;
    return abandon(last_error());
  }
  fd = -1;

  // On success the target and the temporary name share one file, so removing the temporary name
  // leaves only the target.
  if (options.if_exists == IfExists::refuse) {
    // A hard link fails when anything (a file, a link, a dangling link) holds the name.
    if (::link(temp.c_str(), target.c_str()) != 0) return abandon(last_error());
    ::unlink(temp.c_str());
  } else if (std::rename(temp.c_str(), target.c_str()) != 0) {
    return abandon(last_error());
  }

  // Syncing the folder makes the new name durable; a failure here does not change the result.
  if (options.sync) {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return {};
}

}  // namespace bramble::core
