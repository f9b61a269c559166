/*
 * Encodes a WebAssembly binary module from lists of function types, imported functions, defined
 * functions given as raw bodies, and exports. Tests call type, import_func and func to get
 * indices, then call build to emit the bytes. build writes the sections in this order: types,
 * imports, functions, one memory, exports, code, and a trailing custom section. The memory is
 * always exported under the name "memory". Imported functions take the low function indices, so
 * func numbers its functions after all current imports; every import must be added before any
 * index from func is used, or those indices shift.
 */
#pragma once
// A tiny writer of WebAssembly modules for the sandbox tests: one memory, optional imports of
// WASI functions, functions given as raw bodies.
#include <cstdint>
#include <string>
#include <vector>

namespace bramble::wasm_exec::testing {

using Bytes = std::vector<std::uint8_t>;

// Unsigned LEB128 stores seven bits per byte, low bits first, with the top bit marking that more
// bytes follow. For example, 300 becomes 0xAC 0x02, and 0 still writes one byte.
inline void uleb(Bytes& b, std::uint64_t v) {
  do {
    std::uint8_t x = v & 0x7f;
    v >>= 7;
    if (v) x |= 0x80;
    b.push_back(x);
  } while (v);
}
// Signed LEB128 stops once the remaining bits are all copies of the last byte's sign bit 0x40. For
// example, -1 becomes 0x7f, while 64 needs 0xC0 0x00 because 0x40 alone would read as negative.
inline void sleb(Bytes& b, std::int64_t v) {
  while (true) {
    std::uint8_t x = v & 0x7f;
    v >>= 7;
    bool done = (v == 0 && !(x & 0x40)) || (v == -1 && (x & 0x40));
    if (!done) x |= 0x80;
    b.push_back(x);
    if (done) break;
  }
}
inline void name(Bytes& b, const std::string& s) {
  uleb(b, s.size());
  b.insert(b.end(), s.begin(), s.end());
}

struct ModuleBuilder {
  struct Type {
    Bytes params, results;
  };
  struct Import {
    std::string module, field;
    std::uint32_t type;
  };
  struct Func {
    std::uint32_t type;
    Bytes locals;  // encoded local groups (count prefixed)
    Bytes code;    // instructions, final end included
  };
  std::vector<Type> types;
  std::vector<Import> imports;
  std::vector<Func> funcs;
  std::vector<std::pair<std::string, std::uint32_t>> func_exports;
  std::uint32_t memory_pages = 1;

  std::uint32_t type(Bytes params, Bytes results) {
    types.push_back({std::move(params), std::move(results)});
    return static_cast<std::uint32_t>(types.size() - 1);
  }
  std::uint32_t import_func(std::string module, std::string field, std::uint32_t t) {
    imports.push_back({std::move(module), std::move(field), t});
    return static_cast<std::uint32_t>(imports.size() - 1);
  }
  // Function index (imports come first).
  std::uint32_t func(std::uint32_t t, Bytes code, Bytes locals = {0}) {
    funcs.push_back({t, std::move(locals), std::move(code)});
    return static_cast<std::uint32_t>(imports.size() + funcs.size() - 1);
  }
  void export_func(std::string n, std::uint32_t index) { func_exports.push_back({std::move(n), index}); }

  // Sections must appear in increasing id order. The type section is always written and the import
  // section only when there are imports. The memory export (kind 2, index 0) is counted as the
  // extra export.
  Bytes build() const {
    Bytes out = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
    auto section = [&](std::uint8_t id, const Bytes& body) {
      out.push_back(id);
      uleb(out, body.size());
      out.insert(out.end(), body.begin(), body.end());
    };
    Bytes b;
    uleb(b, types.size());
    for (auto& t : types) {
      b.push_back(0x60);
      uleb(b, t.params.size());
      b.insert(b.end(), t.params.begin(), t.params.end());
      uleb(b, t.results.size());
      b.insert(b.end(), t.results.begin(), t.results.end());
    }
    section(1, b);
    if (!imports.empty()) {
      b.clear();
      uleb(b, imports.size());
      for (auto& i : imports) {
        name(b, i.module);
        name(b, i.field);
        b.push_back(0);
        uleb(b, i.type);
      }
      section(2, b);
    }
    b.clear();
    uleb(b, funcs.size());
    for (auto& f : funcs) uleb(b, f.type);
    section(3, b);
    b.clear();
    uleb(b, 1);
    b.push_back(0);
    uleb(b, memory_pages);
    section(5, b);
    b.clear();
    uleb(b, func_exports.size() + 1);
    for (auto& [n, idx] : func_exports) {
      name(b, n);
      b.push_back(0);
      uleb(b, idx);
    }
    name(b, "memory");
    b.push_back(2);
    uleb(b, 0);
    section(7, b);
    b.clear();
    uleb(b, funcs.size());
    for (auto& f : funcs) {
      Bytes body = f.locals;
      body.insert(body.end(), f.code.begin(), f.code.end());
      uleb(b, body.size());
      b.insert(b.end(), body.begin(), body.end());
    }
    section(10, b);
    // A custom section the rewriter must drop.
    b.clear();
    // The body is the section name followed by a zero count.
    name(b, "producers");
    b.push_back(0);
    section(0, b);
    return out;
  }
};

// Value-type codes for params and results.
inline constexpr std::uint8_t I32 = 0x7f, I64 = 0x7e;

}  // namespace bramble::wasm_exec::testing
