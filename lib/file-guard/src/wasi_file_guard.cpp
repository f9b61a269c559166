/*
 * Runs the file checker as a WebAssembly module in a sandbox. On first use it reads the artifact
 * through manifest::read_verified, compiles it with the configured memory cap, and caches the
 * engine and module under a mutex. Each inspect or prepare_image call first applies the size cap,
 * then runs the module with a mode argument and the file on stdin, and hands its stdout to the
 * matching reply parser. Running out of time, fuel or memory becomes a refusal of the file, while
 * sandbox and compile errors stay guard_failed.
 */
#include "bramble/file_guard/wasi_file_guard.hpp"

#include "bramble/file_guard/guard_digest.hpp"
#include "bramble/wasm_exec/sandbox.hpp"

namespace bramble::file_guard {

const wasm_exec::Artifact GUARD_ARTIFACT = {
    "file-guard.wasm", "0.12.0", kGuardModuleSha256,
    "built from the application's own file-guard sources by the application's build script"};

// Engine and compiled module, built once and shared by every run.
struct WasiFileGuard::Prepared {
  std::shared_ptr<wasm_exec::WasmEngine> engine;
  std::shared_ptr<const wasm_exec::CompiledModule> module;
};

namespace {
Error from_sandbox(const wasm_exec::Error& error) { return Error{"guard_failed", error.message, error.cause}; }

Error not_confirmed(const char* reason) {
  return Error{"refused", std::string("the file could not be confirmed safe (") + reason + "), so it was refused", {}};
}
}  // namespace

WasiFileGuard::WasiFileGuard(std::filesystem::path artifacts, wasm_exec::Artifact artifact, GuardLimits limits)
    : artifacts_(std::move(artifacts)), artifact_(artifact), limits_(limits) {}

WasiFileGuard::~WasiFileGuard() = default;

// Builds Prepared on the first call and caches it in slot_; the mutex makes concurrent first
// callers wait for one build. A failed build stores nothing, so the next call tries again.
Result<std::shared_ptr<const WasiFileGuard::Prepared>> WasiFileGuard::prepared() {
  std::lock_guard lock(mutex_);
  if (slot_) return slot_;
  auto bytes = wasm_exec::manifest::read_verified(artifacts_, artifact_);
  if (!bytes) return std::unexpected(from_sandbox(bytes.error()));
  auto engine = wasm_exec::WasmEngine::create();
  if (!engine) return std::unexpected(from_sandbox(engine.error()));
  wasm_exec::CompileOptions options;
  options.memory_cap_bytes = limits_.memory_bytes;
  auto module = (*engine)->compile(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), options);
  if (!module) return std::unexpected(Error{"guard_failed", "compiling the file guard", module.error().describe()});
  auto prepared = std::make_shared<Prepared>();
  prepared->engine = std::move(*engine);
  prepared->module = std::move(*module);
  slot_ = std::move(prepared);
  return slot_;
}

Result<std::string> WasiFileGuard::run(std::string_view argument, std::string_view bytes, std::size_t reply_limit) {
  auto ready = prepared();
  if (!ready) return std::unexpected(ready.error());
  wasm_exec::WasiConfig config;
  config.args = {"file-guard", std::string(argument)};
  config.stdin_bytes = std::string(bytes);
  // One byte over the limit, so an overlong reply reaches the parser longer than the limit and is
  // refused there by its size check.
  config.stdout_capacity = reply_limit + 1;
  config.stderr_capacity = limits_.stderr_bytes;
  wasm_exec::RunBudget budget;
  budget.fuel = limits_.fuel;
  budget.deadline_ticks = limits_.deadline_ticks;
  auto outcome = (*ready)->engine->run(*(*ready)->module, config, budget);
  if (!outcome) return std::unexpected(from_sandbox(outcome.error()));
  using End = wasm_exec::RunOutcome::End;
  // Only a normal return or an exit with code 0 yields output; what it says is judged by the reply
  // parsers.
  if (outcome->end == End::Returned || (outcome->end == End::ProcExit && outcome->exit_code == 0)) {
    return std::move(outcome->stdout_bytes);
  }
  // Running out of time or fuel, or hitting the memory cap, gives error code "refused" rather than
  // "guard_failed".
  if (outcome->end == End::Deadline || outcome->end == End::Fuel) return std::unexpected(not_confirmed("checking it took too long"));
  if (outcome->memory_cap_hit) return std::unexpected(not_confirmed("checking it needed too much memory"));
  return std::unexpected(not_confirmed("the check stopped before it finished"));
}

Result<Report> WasiFileGuard::inspect(Kind kind, std::string_view bytes) {
  // The size cap is checked before the module runs; the reply is then parsed against this kind and
  // bytes.size().
  if (bytes.size() > limits_.max_bytes) return refuse("the file is larger than the 20 MB limit");
  auto output = run(kind.name(), bytes, kMaxGuestReply);
  if (!output) return std::unexpected(output.error());
  return parse_guest_reply(*output, kind, bytes.size());
}

Result<images::PreparedImage> WasiFileGuard::prepare_image(std::string_view bytes) {
  if (bytes.size() > limits_.max_bytes) return refuse("the image is larger than the 20 MB limit");
  auto output = run("prepare-image", bytes, images::kMaxPreparedReply);
  if (!output) return std::unexpected(output.error());
  return images::parse_prepared_reply(*output);
}

}  // namespace bramble::file_guard
