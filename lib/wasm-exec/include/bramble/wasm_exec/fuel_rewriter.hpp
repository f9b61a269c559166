#pragma once
// The module rewriter that meters fuel and caps memory growth. It only appends to the module:
// types, one function (the memory.grow wrapper), two globals and two exports; every function
// body gains one local, so no existing index shifts.
//
// Fuel lives in the exported mutable i64 global "bramble_fuel". Each function copies it into a
// local on entry and charges every straight-line segment its instruction count when the segment
// is entered; the local goes back to the global before calls, at exits and at loop headers.
// Function entries and loop headers trap (unreachable) when the fuel is negative, so a negative
// global after a trap means the fuel ran out.
//
// memory.grow goes through the wrapper, which refuses growth past the cap (answering -1, as
// memory.grow does when it fails) and sets the exported i32 global "bramble_memory_hit".
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace bramble::wasm_exec {

inline constexpr const char* fuel_export = "bramble_fuel";
inline constexpr const char* memory_hit_export = "bramble_memory_hit";

// Rewrites a module; custom sections other than "name" are dropped. Fails with a sentence
// naming what was not understood.
std::expected<std::vector<std::uint8_t>, std::string> rewrite_for_fuel(
    std::span<const std::uint8_t> module, std::uint64_t memory_cap_bytes);

}  // namespace bramble::wasm_exec
