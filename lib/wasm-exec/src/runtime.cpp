// The artifact manifest checks and the shared Python runtime folder.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include "bramble/core/sha256.hpp"
#include "bramble/wasm_exec/manifest.hpp"
#include "guest_files.hpp"
#include "manifest_digests.hpp"

namespace bramble::wasm_exec {

namespace fs = std::filesystem;

// Checks the sandbox's Python artifacts against fixed SHA-256 digests and builds a runtime folder
// from them in a cache, named after a fingerprint of the artifact list. prepare_runtime_folder
// serialises builders with a file lock and fills a staging folder with the verified standard
// library, the guest Python files and the two unpacked wheels. It then marks the folder with an
// empty .complete file and renames it into place. A folder without .complete is treated as
// unfinished and is rebuilt.
const std::array<Artifact, 4> PYTHON_ARTIFACTS = {{
    {python_wasm_file, python_version, python_wasm_sha256,
     "CPython built for WASI preview 1 from the Debian 13 source package python3.13 with clang-19 and wasi-libc"},
    {python_stdlib_file, python_version, python_stdlib_sha256,
     "the same build's standard library, stored (not deflated) and compiled ahead"},
    {openpyxl_wheel_file, "3.1.5", openpyxl_wheel_sha256,
     "packed from the Debian 13 openpyxl orig tarball; the digest is that of the file delivered"},
    {et_xmlfile_wheel_file, "2.0.0", et_xmlfile_wheel_sha256,
     "packed from the Debian 13 python-et-xmlfile orig tarball; the digest is that of the file delivered"},
}};

// Picks six characters uniformly from the 62 letters and digits. sizeof counts the trailing NUL,
// hence the upper bound of 61. Each thread has its own generator, seeded once from
// std::random_device.
std::string random_suffix() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, sizeof alphabet - 2);
  std::string s(6, 'a');
  for (auto& c : s) c = alphabet[pick(gen)];
  return s;
}

namespace {

// Reads in 64 KiB chunks until end of file and retries reads interrupted by a signal. It returns a
// bare errno, so each caller words its own message.
std::expected<std::string, int> read_whole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::string out;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Creates or truncates the file and loops until every byte is written, since write may accept
// fewer bytes than asked. An error from close is reported as well.
std::expected<void, Error> write_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(Error::os("writing " + path.string(), errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return std::unexpected(Error::os("writing " + path.string(), e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(Error::os("writing " + path.string(), errno));
  return {};
}

}  // namespace

namespace manifest {

// Hashes the whole file and returns its bytes only when the hex digest equals the manifest's. A
// missing file gives an OS error, and a mismatch gives an artifact-checksum error that quotes both
// digests.
std::expected<std::string, Error> read_verified(const fs::path& artifacts, const Artifact& artifact) {
  const fs::path path = artifacts / std::string(artifact.file);
  auto bytes = read_whole(path);
  if (!bytes) return std::unexpected(Error::os("missing sandbox artifact " + path.string(), bytes.error()));
  const std::string found = core::sha256_hex(*bytes);
  if (found != artifact.sha256) {
    return std::unexpected(Error::make(
        "artifact-checksum", "sandbox artifact " + std::string(artifact.file) + " failed its checksum (expected " +
                                 std::string(artifact.sha256) + ", found " + found + "); refusing to run"));
  }
  return std::move(*bytes);
}

// Hashes a fixed prefix followed by each artifact's name and digest in list order. Changing any of
// these, or their order, changes the runtime folder's name.
std::string fingerprint_of(std::span<const Artifact> artifacts) {
  std::string input = "r7";
  for (const auto& a : artifacts) {
    input += a.file;
    input += a.sha256;
  }
  return core::sha256_hex(input);
}

std::string manifest_fingerprint() { return fingerprint_of(PYTHON_ARTIFACTS); }

}  // namespace manifest

CacheLock::~CacheLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Blocks until it holds an exclusive flock on runtime.lock, which lasts as long as the returned
// CacheLock. Where the file system can't lock, the descriptor is still returned, and callers
// proceed without serialisation.
std::expected<CacheLock, Error> lock_cache(const fs::path& cache) {
  const fs::path path = cache / "runtime.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(Error::os("opening the runtime cache lock", errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP || errno == ENOLCK) break;  // no locking here: go on without it
    int e = errno;
    ::close(fd);
    return std::unexpected(Error::os("locking the runtime cache", e));
  }
  return CacheLock(fd);
}

// Keeps a folder that has its .complete marker. Anything else at that path is deleted, and an
// already absent folder counts as success.
std::expected<void, Error> remove_stale_runtime(const fs::path& runtime) {
  std::error_code ec;
  if (fs::exists(runtime / ".complete", ec)) return {};
  fs::remove_all(runtime, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(Error::os("removing the stale runtime at " + runtime.string(), ec));
  return {};
}

namespace {

// Little-endian readers, matching the ZIP format's field order. Callers bound-check the offsets
// before reading.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8);
}
std::uint32_t u32(std::string_view b, std::size_t at) { return u16(b, at) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16; }

Error zip_error(std::string what) { return Error::make("zip", std::move(what)); }

// Inflates a raw deflate stream (negative window bits mean no zlib header) in a single call into a
// buffer of the promised size. The entry is damaged unless the stream ends exactly there. For
// example, with usize 1000, a stream yielding 999 bytes fails.
std::expected<std::string, Error> inflate_raw(std::string_view data, std::size_t expected_size) {
  std::string out(expected_size, '\0');
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::unexpected(zip_error("the ZIP entry can't be inflated"));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  const std::size_t produced = z.total_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END || produced != expected_size)
    return std::unexpected(zip_error("a ZIP entry is damaged"));
  return out;
}

}  // namespace

// Unpacks an in-memory ZIP by walking its central directory. Each name is normalised into a
// relative path that cannot leave destination, and the data is copied or inflated, checked by
// CRC-32 and written out. The first bad entry stops extraction, and files already written stay.
std::expected<void, Error> extract_wheel(std::string_view zip, const fs::path& destination) {
  // End of central directory: the last signature within the final 64 KiB + 22 bytes.
  if (zip.size() < 22) return std::unexpected(zip_error("the archive is not a ZIP file"));
  std::size_t eocd = std::string_view::npos;
  // Scans backwards from the last offset where the 22-byte end record fits, going at most 65535 +
  // 22 bytes from the end, since a comment of up to 65535 bytes may follow the record. For
  // example, a 100-byte archive is checked from offset 78 down.
  for (std::size_t i = zip.size() - 22 + 1; i-- > 0 && zip.size() - i <= 65535 + 22;) {
    if (u32(zip, i) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string_view::npos) return std::unexpected(zip_error("the archive is not a ZIP file"));
  // The total entry count and the offset of the first central record.
  const std::size_t count = u16(zip, eocd + 10);
  std::size_t at = u32(zip, eocd + 16);
  for (std::size_t i = 0; i < count; ++i) {
    if (at + 46 > zip.size() || u32(zip, at) != 0x02014b50)
      return std::unexpected(zip_error("the ZIP central directory is damaged"));
    const std::uint16_t method = u16(zip, at + 10);
    const std::uint32_t crc = u32(zip, at + 16);
    const std::uint32_t csize = u32(zip, at + 20), usize = u32(zip, at + 24);
    const std::uint16_t nlen = u16(zip, at + 28), xlen = u16(zip, at + 30), clen = u16(zip, at + 32);
    const std::uint32_t local = u32(zip, at + 42);
    if (at + 46 + nlen > zip.size()) return std::unexpected(zip_error("the ZIP central directory is damaged"));
    const std::string name(zip.substr(at + 46, nlen));
    // Each central record is 46 fixed bytes followed by the name, extra field and comment.
    at += 46 + nlen + xlen + clen;

    // A safe relative path: no NUL, not absolute, never climbing above the destination.
    if (name.find('\0') != std::string::npos || name.starts_with('/') || name.starts_with('\\'))
      return std::unexpected(Error::make("unsafe-path", "wheel entry has an unsafe path"));
    // Splits on either slash, drops empty and '.' parts, and lets '..' undo one earlier part. For
    // example, a/../b gives b, while a/../../b fails at its second '..'.
    fs::path rel;
    int depth = 0;
    {
      std::size_t p = 0;
      while (p <= name.size()) {
        std::size_t q = name.find_first_of("/\\", p);
        if (q == std::string::npos) q = name.size();
        std::string part = name.substr(p, q - p);
        if (part == "..") {
          if (--depth < 0) return std::unexpected(Error::make("unsafe-path", "wheel entry has an unsafe path"));
          rel = rel.parent_path();
        } else if (!part.empty() && part != ".") {
          ++depth;
          rel /= part;
        }
        p = q + 1;
      }
    }
    std::error_code ec;
    // An empty name or one ending in a slash is a directory entry with no data to read.
    if (name.empty() || name.ends_with('/') || name.ends_with('\\')) {
      fs::create_directories(destination / rel, ec);
      if (ec) return std::unexpected(Error::os("creating " + (destination / rel).string(), ec));
      continue;
    }
    // A file whose path normalises away, such as a/.., has no name to write to.
    if (rel.empty() || rel.filename().empty())
      return std::unexpected(Error::make("no-parent", "wheel entry has no parent"));
    const fs::path target = destination / rel;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(Error::os("creating " + target.parent_path().string(), ec));

    // The local header's name and extra lengths can differ from the central record's, so the data
    // offset uses the local ones.
    if (local + 30 > zip.size() || u32(zip, local) != 0x04034b50)
      return std::unexpected(zip_error("a ZIP entry header is damaged"));
    const std::size_t data_at = local + 30 + u16(zip, local + 26) + u16(zip, local + 28);
    if (data_at + csize > zip.size()) return std::unexpected(zip_error("a ZIP entry runs past the archive"));
    std::string_view raw = zip.substr(data_at, csize);
    std::string content;
    if (method == 0) {
      if (csize != usize) return std::unexpected(zip_error("a ZIP entry is damaged"));
      content.assign(raw);
    } else if (method == 8) {
      auto inflated = inflate_raw(raw, usize);
      if (!inflated) return std::unexpected(inflated.error());
      content = std::move(*inflated);
    } else {
      return std::unexpected(zip_error("a ZIP entry uses an unsupported compression method"));
    }
    if (crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())) != crc)
      return std::unexpected(zip_error("a ZIP entry fails its CRC-32 check"));
    if (auto w = write_file(target, content); !w) return std::unexpected(w.error());
  }
  return {};
}

namespace {

// Removes a staging folder unless it was installed.
struct StagingFolder {
  fs::path path;
  // Set only after the rename succeeds, so every earlier return deletes the partial staging
  // folder.
  bool keep = false;
  ~StagingFolder() {
    if (!keep && !path.empty()) {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  }
};

Error wrapping(std::string message, const Error& cause) {
  return Error::make(cause.code, std::move(message), cause.describe());
}

}  // namespace

// Returns the finished runtime folder for this artifact list and builds it first if needed. The
// .complete check is repeated under the lock because another process may have finished the build
// while this one waited. Artifacts must follow PYTHON_ARTIFACTS order: index 1 becomes the stdlib
// zip, and indices 2 and 3 are unpacked as wheels.
std::expected<fs::path, Error> prepare_runtime_folder(const fs::path& artifacts_folder, const fs::path& cache,
                                                      std::span<const Artifact> artifacts) {
  const fs::path runtime = cache / ("runtime-" + manifest::fingerprint_of(artifacts));
  std::error_code ec;
  if (fs::exists(runtime / ".complete", ec)) return runtime;
  auto lock = lock_cache(cache);
  if (!lock) return std::unexpected(lock.error());
  if (fs::exists(runtime / ".complete", ec)) return runtime;

  StagingFolder staging;
  // create_directory returns false without an error when the name already exists. Only a real
  // error or an 18th collision ends the loop with a failure.
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = cache / ("runtime-staging-" + random_suffix());
    if (fs::create_directory(candidate, ec)) {
      staging.path = candidate;
      break;
    }
    if (ec || attempt > 16) return std::unexpected(Error::os("creating " + candidate.string(), ec));
  }
  fs::create_directories(staging.path / "lib", ec);
  if (ec) return std::unexpected(Error::os("creating " + (staging.path / "lib").string(), ec));
  auto stdlib = manifest::read_verified(artifacts_folder, artifacts[1]);
  if (!stdlib) return std::unexpected(stdlib.error());
  if (auto w = write_file(staging.path / "lib" / guest_stdlib_zip, *stdlib); !w) return std::unexpected(w.error());
  const fs::path site = staging.path / "site-packages";
  fs::create_directories(site, ec);
  if (ec) return std::unexpected(Error::os("creating " + site.string(), ec));
  if (auto w = write_file(site / "sitecustomize.py", guest_sitecustomize); !w) return std::unexpected(w.error());
  if (auto w = write_file(site / "bramble_xlsx.py", guest_bramble_xlsx); !w) return std::unexpected(w.error());
  for (std::size_t i = 2; i < 4 && i < artifacts.size(); ++i) {
    auto wheel = manifest::read_verified(artifacts_folder, artifacts[i]);
    if (!wheel) return std::unexpected(wheel.error());
    if (auto x = extract_wheel(*wheel, site); !x)
      return std::unexpected(wrapping("unpacking " + std::string(artifacts[i].file), x.error()));
  }
  // Written before the rename, so the folder appears under its final name already complete.
  if (auto w = write_file(staging.path / ".complete", ""); !w) return std::unexpected(w.error());
  // An unfinished folder at the final name would make the rename fail. A complete one is kept and
  // is accepted by the check below.
  if (auto r = remove_stale_runtime(runtime); !r) return std::unexpected(r.error());
  if (::rename(staging.path.c_str(), runtime.c_str()) == 0) {
    staging.keep = true;
    return runtime;
  }
  // Saved because the exists check below may overwrite errno.
  const int e = errno;
  if (fs::exists(runtime / ".complete", ec)) return runtime;  // another process won the race
  return std::unexpected(Error::os("installing the runtime at " + runtime.string(), e));
}

}  // namespace bramble::wasm_exec
