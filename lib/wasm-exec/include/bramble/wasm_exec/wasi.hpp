#pragma once
// The WASI preview 1 host layer, independent of the WebAssembly runtime: the functions a
// command module imports from "wasi_snapshot_preview1", working on guest memory handed in by
// the caller. Every guest path is resolved under its folder's descriptor by openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS; read-only folders refuse every change, and links,
// renames and symbolic links never cross from one folder to another.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bramble/wasm_exec/error.hpp"
#include "bramble/wasm_exec/sandbox.hpp"

namespace bramble::wasm_exec {

// The guest's linear memory as it is at the moment of a call.
struct GuestMemory {
  std::uint8_t* base = nullptr;
  std::size_t size = 0;
};

// One import: its name, its parameter kinds ('i' i32, 'I' i64) and whether it returns an errno.
struct WasiImport {
  const char* name;
  const char* params;
  bool returns_errno;
};

// The imports in a fixed order; `WasiContext::call` takes an index into this list.
std::span<const WasiImport> wasi_imports();

// WASI errno values the host layer gives back.
namespace wasi_errno {
inline constexpr std::uint16_t success = 0, acces = 2, badf = 8, exist = 20, fault = 21,
                               inval = 28, io = 29, isdir = 31, loop = 32, nametoolong = 37,
                               noent = 44, nospc = 51, nosys = 52, notdir = 54, notempty = 55,
                               notsup = 58, perm = 63, rofs = 69, spipe = 70, xdev = 75,
                               notcapable = 76;
}

class WasiContext {
 public:
  // Opens the preopened folders. Fails when one cannot be opened.
  static std::expected<std::unique_ptr<WasiContext>, Error> open(const WasiConfig& config);
  ~WasiContext();
  WasiContext(const WasiContext&) = delete;
  WasiContext& operator=(const WasiContext&) = delete;

  // Runs import `index` with its arguments (each widened to 64 bits); answers the errno.
  // proc_exit records its code and answers 0; the caller then stops the guest.
  std::uint16_t call(std::size_t index, GuestMemory memory, const std::uint64_t* args);

  std::optional<std::int32_t> exit_code() const { return exit_code_; }
  const std::string& stdout_bytes() const { return out_[0]; }
  const std::string& stderr_bytes() const { return out_[1]; }
  std::string take_stdout() { return std::move(out_[0]); }
  std::string take_stderr() { return std::move(out_[1]); }

  struct Fd;

 private:
  explicit WasiContext(const WasiConfig& config);
  WasiConfig config_;
  std::size_t stdin_read_ = 0;  // how much of config_.stdin_bytes the guest has read
  std::vector<std::unique_ptr<Fd>> fds_;
  std::string out_[2];
  GuestRandom random_;
  std::optional<std::int32_t> exit_code_;
  friend struct WasiCalls;
};

}  // namespace bramble::wasm_exec
