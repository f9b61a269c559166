#pragma once
// The built-in manifest of the sandbox artifacts and the checks of the files read from the
// artifacts folder, and the Python runtime folder in the cache folder built from them.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "bramble/wasm_exec/error.hpp"

namespace bramble::wasm_exec {

struct Artifact {
  std::string_view file;
  std::string_view version;
  std::string_view sha256;
  std::string_view origin;
};

// The interpreter module, its standard library archive and the two wheels, in this order.
extern const std::array<Artifact, 4> PYTHON_ARTIFACTS;

namespace manifest {
// The whole file, checked against the artifact's digest. Nothing is cached.
std::expected<std::string, Error> read_verified(const std::filesystem::path& artifacts, const Artifact& artifact);
// 64 hex digits naming the runtime folder of the current Python artifacts.
std::string manifest_fingerprint();
// The same over another table (the fingerprint's definition, shared with tests).
std::string fingerprint_of(std::span<const Artifact> artifacts);
}  // namespace manifest

// The cache lock: an open "runtime.lock" holding its exclusive lock until destroyed.
class CacheLock {
 public:
  explicit CacheLock(int fd) : fd_(fd) {}
  CacheLock(CacheLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  CacheLock& operator=(CacheLock&&) = delete;
  ~CacheLock();

 private:
  int fd_;
};
std::expected<CacheLock, Error> lock_cache(const std::filesystem::path& cache);

// Removes a runtime folder that lacks its ".complete" marker.
std::expected<void, Error> remove_stale_runtime(const std::filesystem::path& runtime);

// Unpacks every entry of a wheel (a ZIP archive) into `destination`.
std::expected<void, Error> extract_wheel(std::string_view wheel, const std::filesystem::path& destination);

// Builds (or finds) the runtime folder for `artifacts` in `cache`, under the cache lock.
std::expected<std::filesystem::path, Error> prepare_runtime_folder(const std::filesystem::path& artifacts_folder,
                                                                   const std::filesystem::path& cache,
                                                                   std::span<const Artifact> artifacts);

// Six random letters and digits, for staging and run folder names.
std::string random_suffix();

}  // namespace bramble::wasm_exec
