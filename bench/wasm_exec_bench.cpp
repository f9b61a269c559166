// The sandboxed Python engine against native CPython: preparation, one print("hi") run, and a
// workbook script (2,000 rows written with openpyxl, saved, reloaded and one column summed).
// Native CPython (Debian's /usr/bin/python3) runs the same script with the same openpyxl
// wheels, unpacked once; its time includes starting the process.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bramble/wasm_exec/manifest.hpp"
#include "bramble/wasm_exec/python.hpp"

namespace {

namespace fs = std::filesystem;
using bramble::wasm_exec::WasiPythonEngine;

const fs::path artifacts = BRAMBLE_BENCH_ARTIFACTS;

constexpr const char* workbook_script = R"py(
import openpyxl
wb = openpyxl.Workbook()
ws = wb.active
ws.append(["id", "name", "amount", "share"])
for i in range(1, 2001):
    ws.append([i, f"item {i}", i * 3, i / 2000])
wb.save("bench.xlsx")
back = openpyxl.load_workbook("bench.xlsx")
total = sum(row[2] for row in back.active.iter_rows(min_row=2, values_only=True))
print(total)
)py";

fs::path scratch(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("wasm-exec-bench-" + std::to_string(::getpid())) / name;
  fs::create_directories(p);
  return p;
}

WasiPythonEngine& engine() {
  static WasiPythonEngine e(artifacts, scratch("cache"));
  return e;
}

void run_or_fail(benchmark::State& state, std::string_view code) {
  auto result = engine().execute(code, {});
  if (!result) {
    state.SkipWithError(result.error().describe().c_str());
    return;
  }
  if (!std::holds_alternative<bramble::wasm_exec::Finished>(result->status)) {
    state.SkipWithError(("the run did not finish: " + result->stderr_text).c_str());
    return;
  }
  state.counters["fuel"] = static_cast<double>(result->fuel_used);
}

// Preparation: checking and compiling the interpreter and building the runtime folder.
void BM_Prepare(benchmark::State& state) {
  for (auto _ : state) run_or_fail(state, "pass");
}
BENCHMARK(BM_Prepare)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PrintHi(benchmark::State& state) {
  for (auto _ : state) run_or_fail(state, "print(\"hi\")");
}
BENCHMARK(BM_PrintHi)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WorkbookSandboxed(benchmark::State& state) {
  for (auto _ : state) run_or_fail(state, workbook_script);
}
BENCHMARK(BM_WorkbookSandboxed)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

void BM_WorkbookNative(benchmark::State& state) {
  // The same wheels on the native interpreter's path, and a fresh working folder per run.
  const fs::path site = scratch("native-site");
  auto runtime = engine().prepare_runtime();
  if (!runtime) {
    state.SkipWithError(runtime.error().describe().c_str());
    return;
  }
  // A private copy where the native interpreter may keep its compiled modules between runs.
  fs::copy(*runtime / "site-packages", site, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  const fs::path script = scratch("native") / "bench.py";
  std::ofstream(script) << workbook_script;
  const std::string command = "cd " + script.parent_path().string() + " && PYTHONPATH=" + site.string() +
                              " /usr/bin/python3 -S bench.py > /dev/null";
  if (std::system(command.c_str()) != 0) state.SkipWithError("native python3 failed");  // warm-up
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("native python3 failed");
  }
}
BENCHMARK(BM_WorkbookNative)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
