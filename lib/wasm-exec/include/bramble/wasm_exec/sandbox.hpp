#pragma once
// The WebAssembly sandbox, independent of what runs in it: compile a WASI preview 1 command
// module once, then run it any number of times, from any threads, each run with its own WASI
// context, fuel budget and wall-clock deadline. The Python engine and the file guard are both
// built on this.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "bramble/wasm_exec/error.hpp"

namespace bramble::wasm_exec {

// The frozen clocks every guest sees.
struct FixedWallClock {
  static constexpr std::uint64_t seconds = 946'684'800;  // 2000-01-01T00:00:00Z
  static constexpr std::uint64_t nanoseconds = 0;
  static constexpr std::uint64_t resolution_ns = 1'000'000;
};
struct FixedMonotonicClock {
  static constexpr std::uint64_t now_ns = 0;
  static constexpr std::uint64_t resolution_ns = 1'000'000;
};

// The guest's random bytes: an endless cycle over a fixed text, one cycle per random interface.
class GuestRandom {
 public:
  static constexpr std::string_view text = "bramble-deterministic-guest-random-v1";
  void fill(std::span<std::uint8_t> out);

 private:
  std::size_t next_ = 0;
};

// A host folder the guest sees under `guest_path` ("/work", "/inputs").
struct Preopen {
  std::string guest_path;
  std::filesystem::path host_path;
  bool writable = false;
};

// Everything one run's WASI context is made of.
struct WasiConfig {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // in this order
  std::vector<Preopen> preopens;                        // fds 3, 4, ... in this order
  std::string stdin_bytes;
  std::size_t stdout_capacity = 1'048'576;
  std::size_t stderr_capacity = 1'048'576;
};

// The fixed budgets of one run.
struct RunBudget {
  std::uint64_t fuel = 200'000'000'000;
  std::uint32_t deadline_ticks = 300;  // epoch ticks of the engine
};

// How a run ended, before any caller-specific interpretation.
struct RunOutcome {
  enum class End {
    Returned,  // _start returned
    ProcExit,  // proc_exit was called; see exit_code
    Deadline,  // the epoch deadline was reached
    Fuel,      // the fuel ran out
    Trap,      // any other trap; see trap
    Failure,   // neither exit nor trap (instantiation failure and the like); see trap
  };
  End end = End::Returned;
  std::int32_t exit_code = 0;
  std::string trap;
  bool memory_cap_hit = false;  // a memory.grow past the cap was refused
  std::uint64_t fuel_used = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

struct EngineOptions {
  std::chrono::milliseconds tick = std::chrono::milliseconds(100);
};

struct CompileOptions {
  std::uint64_t memory_cap_bytes = 536'870'912;
};

// A module rewritten for fuel and the memory cap and compiled to native code; immutable and
// shared by every run.
class CompiledModule;

// One sandbox engine: the compiled code's home and the epoch ticker that enforces deadlines.
// Engines are made once and live until the process ends (the runtime underneath cannot be shut
// down while compiled code exists); the ticker thread ends when the engine object is dropped.
class WasmEngine : public std::enable_shared_from_this<WasmEngine> {
 public:
  static std::expected<std::shared_ptr<WasmEngine>, Error> create(EngineOptions options = {});
  ~WasmEngine();
  WasmEngine(const WasmEngine&) = delete;
  WasmEngine& operator=(const WasmEngine&) = delete;

  // Rewrites and compiles a WASI preview 1 command module. Error codes: "invalid-module"
  // (the rewriter refused it), "compile" (the runtime refused it).
  std::expected<std::shared_ptr<const CompiledModule>, Error> compile(
      std::span<const std::uint8_t> wasm, CompileOptions options = {});

  // Instantiates the module with a fresh WASI context and calls "_start" on the calling thread.
  // Fails only when the host cannot set the run up (a preopen that cannot be opened).
  std::expected<RunOutcome, Error> run(const CompiledModule& module, const WasiConfig& config,
                                       RunBudget budget = {});

  // The engine's epoch: ticks since it was made.
  std::uint64_t epoch() const;

  struct Impl;

 private:
  explicit WasmEngine(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bramble::wasm_exec
