#pragma once
// Running model-written Python: the engine interface, its results, and the two engines (the
// sandboxed one and the replay one that only answers from recorded executions).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bramble/wasm_exec/error.hpp"
#include "bramble/wasm_exec/sandbox.hpp"

namespace bramble::wasm_exec {

enum class LimitKind { Deadline, Fuel, Memory, OutputFile, Output };

// The kind's fixed display text, used inside callers' sentences.
std::string_view display(LimitKind kind);

struct Finished {
  bool operator==(const Finished&) const = default;
};
struct Exit {
  std::int32_t code;  // never 0
  bool operator==(const Exit&) const = default;
};
struct Limit {
  LimitKind kind;
  bool operator==(const Limit&) const = default;
};
struct Trap {
  std::string description;
  bool operator==(const Trap&) const = default;
};
using ExitStatus = std::variant<Finished, Exit, Limit, Trap>;

using NamedFile = std::pair<std::string, std::string>;  // (name, bytes)

struct ExecResult {
  std::string stdout_text;
  std::string stderr_text;
  std::vector<NamedFile> outputs;
  ExitStatus status;
  std::uint64_t fuel_used = 0;
};

class PythonEngine {
 public:
  virtual ~PythonEngine() = default;
  // Runs `code` with the named input files; blocks until the run is over. Safe to call from
  // several threads at once.
  virtual std::expected<ExecResult, Error> execute(std::string_view code,
                                                   const std::vector<NamedFile>& inputs) const = 0;
};

// The key an execution is recorded and replayed under: 64 lower-case hex digits.
std::string execution_key(std::string_view code, const std::vector<NamedFile>& inputs);

// Whether a name may be used for an input or output file of the sandbox.
bool valid_guest_name(std::string_view name);

// Answers only from recorded executions; nothing in this system records any.
class ReplayEngine final : public PythonEngine {
 public:
  static std::shared_ptr<ReplayEngine> make();
  std::expected<ExecResult, Error> execute(std::string_view code,
                                           const std::vector<NamedFile>& inputs) const override;

 private:
  std::map<std::string, ExecResult> recorded_;
};

// The fixed limits of a sandboxed run. Tests shorten the budgets; nothing else changes them.
struct PythonLimits {
  std::size_t max_code_bytes = 262'144;
  std::size_t max_inputs = 16;
  std::size_t max_input_bytes = 20'971'520;
  std::uint64_t fuel = 200'000'000'000;
  std::uint32_t deadline_ticks = 300;
  std::chrono::milliseconds tick = std::chrono::milliseconds(100);
  std::uint64_t memory_cap_bytes = 536'870'912;
  std::size_t output_cap_bytes = 1'048'576;
  std::uint64_t max_output_file_bytes = 20'971'520;
  std::size_t max_output_files = 64;
};

// CPython for WASI under the sandbox. Made from the artifacts folder and the cache folder;
// making it reads and creates nothing: the first `execute` prepares it.
class WasiPythonEngine final : public PythonEngine {
 public:
  WasiPythonEngine(std::filesystem::path artifacts, std::filesystem::path cache, PythonLimits limits = {});
  ~WasiPythonEngine() override;

  std::expected<ExecResult, Error> execute(std::string_view code,
                                           const std::vector<NamedFile>& inputs) const override;

  // The path of a complete runtime folder in the cache folder, built first if needed.
  std::expected<std::filesystem::path, Error> prepare_runtime() const;

  struct Prepared;

 private:
  std::expected<std::shared_ptr<const Prepared>, Error> prepare() const;

  std::filesystem::path artifacts_;
  std::filesystem::path cache_;
  PythonLimits limits_;
  mutable std::mutex slot_mutex_;
  mutable std::shared_ptr<const Prepared> slot_;
};

// Maps a finished sandbox run to the Python engine's status (before the output caps).
ExitStatus status_of(const RunOutcome& outcome);

}  // namespace bramble::wasm_exec
