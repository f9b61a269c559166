// The sandboxed checker: runs "file-guard.wasm" under fixed fuel, deadline and memory limits,
// feeding it the file on standard input and reading its one reply from standard output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "bramble/file_guard/inspect.hpp"
#include "bramble/wasm_exec/manifest.hpp"

namespace bramble::wasm_exec {
class WasmEngine;
class CompiledModule;
}  // namespace bramble::wasm_exec

namespace bramble::file_guard {

// The manifest entry of the checker module; its digest is that of the module the build made.
extern const wasm_exec::Artifact GUARD_ARTIFACT;

struct GuardLimits {
  std::uint64_t max_bytes = 20'971'520;
  std::uint64_t fuel = 1'000'000'000'000;
  std::uint32_t deadline_ticks = 200;  // of 100 ms
  std::uint64_t memory_bytes = 536'870'912;
  std::size_t stderr_bytes = 4'096;
};

class WasiFileGuard final : public Inspector {
 public:
  // Reads nothing until the first check. `artifact` and `limits` are fixed in production and
  // replaced only by tests.
  explicit WasiFileGuard(std::filesystem::path artifacts, wasm_exec::Artifact artifact = GUARD_ARTIFACT,
                         GuardLimits limits = {});
  ~WasiFileGuard() override;

  Result<Report> inspect(Kind kind, std::string_view bytes) override;
  Result<images::PreparedImage> prepare_image(std::string_view bytes) override;

  // Runs the module with `argument` and the file on standard input; its standard output, of at
  // most reply_limit + 1 bytes.
  Result<std::string> run(std::string_view argument, std::string_view bytes, std::size_t reply_limit);

 private:
  struct Prepared;
  Result<std::shared_ptr<const Prepared>> prepared();

  std::filesystem::path artifacts_;
  wasm_exec::Artifact artifact_;
  GuardLimits limits_;
  std::mutex mutex_;
  std::shared_ptr<const Prepared> slot_;
};

}  // namespace bramble::file_guard
