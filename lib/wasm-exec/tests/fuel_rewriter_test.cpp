// The fuel rewriter and the sandbox's limits, on small hand-written modules.
#include <gtest/gtest.h>

#include "bramble/wasm_exec/fuel_rewriter.hpp"
#include "bramble/wasm_exec/sandbox.hpp"
#include "wasm_builder.hpp"

namespace bramble::wasm_exec {
namespace {

using testing::Bytes;
using testing::I32;
using testing::ModuleBuilder;
using testing::sleb;
using testing::uleb;

// Built on the first call and then shared by every test and thread through a function-local
// static, so all runs use one engine.
std::shared_ptr<WasmEngine> engine() {
  static auto e = [] {
    auto made = WasmEngine::create(EngineOptions{std::chrono::milliseconds(10)});
    EXPECT_TRUE(made.has_value());
    return *made;
  }();
  return e;
}

// _start counts a local down from `n` in a loop, calling a helper on each pass.
Bytes counting_module(std::int32_t n) {
  ModuleBuilder m;
  auto void_t = m.type({}, {});
  auto helper_t = m.type({I32}, {I32});
  Bytes helper = {0x20, 0x00, 0x41, 0x01, 0x6a, 0x0b};  // local.get 0; i32.const 1; i32.add
  auto helper_f = m.func(helper_t, helper);
  Bytes start = {0x41};
  // n becomes the signed LEB128 immediate of i32.const, the counter's start value.
  sleb(start, n);
  Bytes rest = {0x21, 0x00,                  // local.set 0
                0x03, 0x40,                  // loop
                0x20, 0x00, 0x10};           // local.get 0; call helper
  start.insert(start.end(), rest.begin(), rest.end());
  // The call's function index follows as unsigned LEB128.
  uleb(start, helper_f);
  Bytes tail = {0x1a,                        // drop
                0x20, 0x00, 0x41, 0x01, 0x6b, 0x22, 0x00,  // local.get 0; i32.const 1; i32.sub; local.tee 0
                0x0d, 0x00,                  // br_if 0
                0x0b, 0x0b};                 // end loop; end
  start.insert(start.end(), tail.begin(), tail.end());
  // Local 0 holds the counter; e.g. n = 3 calls helper with 3, 2 and 1, and the loop exits when
  // local.tee leaves 0 for br_if.
  auto f = m.func(void_t, start, {1, 1, I32});
  m.export_func("_start", f);
  return m.build();
}

// Wraps raw body bytes as a no-argument _start, with `pages` as the starting memory size that
// memory.grow counts from.
Bytes module_with_start(Bytes code, std::uint32_t pages = 1) {
  ModuleBuilder m;
  m.memory_pages = pages;
  auto f = m.func(m.type({}, {}), std::move(code));
  m.export_func("_start", f);
  return m.build();
}

// cap is the memory cap in bytes passed to compile; the default 536'870'912 is 512 × 1024 × 1024.
RunOutcome run(const Bytes& wasm, RunBudget budget, std::uint64_t cap = 536'870'912) {
  auto compiled = engine()->compile(wasm, CompileOptions{cap});
  EXPECT_TRUE(compiled.has_value()) << compiled.error().describe();
  auto outcome = engine()->run(**compiled, WasiConfig{}, budget);
  EXPECT_TRUE(outcome.has_value());
  return *outcome;
}

TEST(FuelRewriter, OnlyAppendsAndDropsForeignCustomSections) {
  const Bytes original = counting_module(10);
  // 65536 * 4 is a cap of four 64 KiB wasm pages.
  auto rewritten = rewrite_for_fuel(original, 65536 * 4);
  ASSERT_TRUE(rewritten.has_value()) << rewritten.error();
  const std::string text(rewritten->begin(), rewritten->end());
  EXPECT_NE(text.find(fuel_export), std::string::npos);
  EXPECT_NE(text.find(memory_hit_export), std::string::npos);
  // No "producers" text may survive the rewrite, while the export name _start must.
  EXPECT_EQ(text.find("producers"), std::string::npos);
  EXPECT_NE(text.find("_start"), std::string::npos);
}

TEST(FuelRewriter, RefusesWhatItCannotMeter) {
  const Bytes not_wasm = {'n', 'o', 'p', 'e', 1, 0, 0, 0};
  EXPECT_FALSE(rewrite_for_fuel(not_wasm, 65536).has_value());
  // A SIMD instruction (0xfd prefix) is not understood.
  auto simd = rewrite_for_fuel(module_with_start({0xfd, 0x0c, 0x0b}), 65536);
  ASSERT_FALSE(simd.has_value());
  EXPECT_NE(simd.error().find("unsupported instruction 0xfd"), std::string::npos);
}

TEST(Sandbox, FuelGrowsWithWorkAndIsTheSameEveryRun) {
  const RunOutcome small = run(counting_module(1'000), {});
  const RunOutcome large = run(counting_module(100'000), {});
  const RunOutcome again = run(counting_module(100'000), {});
  // A Returned end means the default budget sufficed for 100'000 passes.
  ASSERT_EQ(small.end, RunOutcome::End::Returned) << small.trap;
  ASSERT_EQ(large.end, RunOutcome::End::Returned) << large.trap;
  EXPECT_GT(small.fuel_used, 1'000u);
  // Linear in the passes, with the helper's calls counted.
  EXPECT_NEAR(static_cast<double>(large.fuel_used) / small.fuel_used, 100.0, 2.0);
  // Identical module and budget must give identical fuel, so the metering does not depend on
  // timing.
  EXPECT_EQ(large.fuel_used, again.fuel_used);
}

TEST(Sandbox, BudgetsDecideBetweenFuelAndDeadline) {
  // br 0 jumps back to the loop's own start, so the body never ends by itself.
  const Bytes endless = module_with_start({0x03, 0x40, 0x0c, 0x00, 0x0b, 0x0b});  // loop br 0 end
  // The deadline is generous enough that fuel runs out first, and fuel_used equals the budget
  // exactly rather than overshooting it.
  const RunOutcome by_fuel = run(endless, RunBudget{5'000'000, 100'000});
  EXPECT_EQ(by_fuel.end, RunOutcome::End::Fuel);
  EXPECT_EQ(by_fuel.fuel_used, 5'000'000u);
  // ~0ull >> 2 is 2^62 − 1 fuel, far more than 5 deadline units allow, so the deadline ends the
  // run.
  const RunOutcome by_time = run(endless, RunBudget{~0ull >> 2, 5});
  EXPECT_EQ(by_time.end, RunOutcome::End::Deadline);
  // The fuel ran out in the callee: the caller's loop stops too.
  const RunOutcome counting = run(counting_module(1'000'000'000), RunBudget{1'000'000, 100'000});
  EXPECT_EQ(counting.end, RunOutcome::End::Fuel);
}

TEST(Sandbox, MemoryGrowthPastTheCapIsRefusedAndFlagged) {
  // memory.grow 1 page succeeds, 10 more are refused: the second answer is -1.
  Bytes code = {0x41, 0x01, 0x40, 0x00, 0x1a,   // grow 1, drop
                0x41, 0x0a, 0x40, 0x00,         // grow 10
                0x41, 0x7f, 0x46,               // == -1
                0x04, 0x40, 0x00, 0x0b,         // if: unreachable
                0x0b};
  // Starting from one page under a four-page cap, grow 1 reaches two pages and grow 10 would need
  // twelve, so it returns -1, the if reaches unreachable and the run traps with memory_cap_hit
  // set; with a 64-page cap twelve fit and _start returns.
  const RunOutcome capped = run(module_with_start(code), {}, 65536 * 4);
  EXPECT_EQ(capped.end, RunOutcome::End::Trap);
  EXPECT_TRUE(capped.memory_cap_hit);
  const RunOutcome roomy = run(module_with_start(code), {}, 65536 * 64);
  EXPECT_EQ(roomy.end, RunOutcome::End::Returned) << roomy.trap;
  EXPECT_FALSE(roomy.memory_cap_hit);
}

TEST(Sandbox, TrapsAndProcExitAreToldApart) {
  // A lone unreachable traps; the trap text names it and no cap flag is raised.
  const RunOutcome trap = run(module_with_start({0x00, 0x0b}), {});
  EXPECT_EQ(trap.end, RunOutcome::End::Trap);
  EXPECT_NE(trap.trap.find("unreachable"), std::string::npos) << trap.trap;
  EXPECT_FALSE(trap.memory_cap_hit);

  ModuleBuilder m;
  auto exit_t = m.type({I32}, {});
  auto exit_f = m.import_func("wasi_snapshot_preview1", "proc_exit", exit_t);
  // Pushes 7 as proc_exit's argument; the unreachable after the call is never reached, so the
  // outcome is ProcExit rather than Trap.
  Bytes code = {0x41, 0x07, 0x10};
  uleb(code, exit_f);
  code.push_back(0x00);  // proc_exit does not return
  code.push_back(0x0b);
  m.export_func("_start", m.func(m.type({}, {}), code));
  const RunOutcome exited = run(m.build(), {});
  EXPECT_EQ(exited.end, RunOutcome::End::ProcExit);
  EXPECT_EQ(exited.exit_code, 7);
}

TEST(Sandbox, ParallelRunsKeepTheirOwnBudgets) {
  const Bytes endless = module_with_start({0x03, 0x40, 0x0c, 0x00, 0x0b, 0x0b});
  // Compiled once with default options; the same compiled module then runs on four threads at
  // once.
  auto compiled = engine()->compile(endless);
  ASSERT_TRUE(compiled.has_value());
  std::vector<std::thread> threads;
  std::vector<RunOutcome> outcomes(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Even threads get 2'000'000 fuel and must end by Fuel, while odd threads get near-endless
      // fuel and 5 deadline units and must end by Deadline, so one run's budget cannot leak into
      // another's.
      RunBudget budget = i % 2 ? RunBudget{~0ull >> 2, 5} : RunBudget{2'000'000, 100'000};
      outcomes[i] = *engine()->run(**compiled, WasiConfig{}, budget);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(outcomes[i].end, i % 2 ? RunOutcome::End::Deadline : RunOutcome::End::Fuel) << i;
}

}  // namespace
}  // namespace bramble::wasm_exec
