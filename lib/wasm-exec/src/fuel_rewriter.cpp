/*
 * Rewrites a version-1 WebAssembly binary so that it counts executed instructions against a fuel
 * counter and refuses memory growth past a page cap. run splits the module into sections and reads
 * the type, import, function and global sections. It then hands each code body to rewrite_body,
 * which keeps fuel in an added i64 local and copies it to and from a new exported global around
 * calls and on the way out. memory.grow instructions become calls to one added wrapper function
 * that sets a second exported global when the cap would be passed. The type, function, global and
 * export sections are then patched and all sections are reserialized, and any parse error escapes
 * as Failure, which rewrite_for_fuel turns into an error string.
 */
#include "bramble/wasm_exec/fuel_rewriter.hpp"

#include <cstring>
#include <optional>
#include <stdexcept>

namespace bramble::wasm_exec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Thrown on malformed or unsupported input; rewrite_for_fuel puts its text into the returned error
// message.
struct Failure {
  std::string what;
};

// Cursor over a byte range; reads through byte and skip throw Failure instead of passing the end.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ >= end_; }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  const std::uint8_t* pos() const { return p_; }
  std::uint8_t byte() {
    if (p_ >= end_) throw Failure{"the module ends early"};
    return *p_++;
  }
  // Decodes unsigned LEB128, 7 bits per byte with the lowest group first, stopping at the first
  // byte without the high bit; max_bits bounds how many bytes are accepted. Example: 0xac 0x02
  // gives 0x2c | (2 << 7) = 300.
  std::uint64_t uleb(int max_bits = 32) {
    std::uint64_t result = 0;
    int shift = 0;
    while (true) {
      std::uint8_t b = byte();
      if (shift >= 64) throw Failure{"a LEB128 number is too long"};
      result |= static_cast<std::uint64_t>(b & 0x7f) << shift;
      shift += 7;
      if (!(b & 0x80)) break;
      if (shift >= max_bits + 7) throw Failure{"a LEB128 number is too long"};
    }
    return result;
  }
  // Signed LEB128 with the same grouping, then sign-extended from bit 6 of the last byte when
  // fewer than 64 bits were read. Example: the single byte 0x7f gives 0x7f, bit 6 is set, so 0x7f
  // | -(1 << 7) = -1.
  std::int64_t sleb(int max_bits) {
    std::int64_t result = 0;
    int shift = 0;
    std::uint8_t b;
    do {
      b = byte();
      if (shift >= max_bits + 7) throw Failure{"a LEB128 number is too long"};
      result |= static_cast<std::int64_t>(b & 0x7f) << shift;
      shift += 7;
    } while (b & 0x80);
    if (shift < 64 && (b & 0x40)) result |= -(static_cast<std::int64_t>(1) << shift);
    return result;
  }
  void skip(std::size_t n) {
    if (left() < n) throw Failure{"the module ends early"};
    p_ += n;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Unsigned LEB128 encoder that always writes at least one byte: 0 becomes 0x00 and 300 becomes
// 0xac 0x02.
void put_uleb(Bytes& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out.push_back(b);
  } while (v);
}
// Signed LEB128 encoder that stops once the rest of the value is all sign bits and bit 6 of the
// last byte agrees with them. Example: -1 is 0x7f, but 64 needs 0xc0 0x00, because 0x40 alone
// would read back as -64.
void put_sleb(Bytes& out, std::int64_t v) {
  while (true) {
    std::uint8_t b = v & 0x7f;
    v >>= 7;
    bool done = (v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40));
    if (!done) b |= 0x80;
    out.push_back(b);
    if (done) break;
  }
}
void put_bytes(Bytes& out, const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); }
// A name is written as its byte length in LEB128 followed by the bytes unchanged.
void put_name(Bytes& out, std::string_view s) {
  put_uleb(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// Value types are kept as raw bytes, so the type section can be written back byte for byte.
struct FuncType {
  std::vector<std::uint8_t> params;
  std::vector<std::uint8_t> results;
};

// Body without the id and size prefix; both are recomputed when the module is written out.
struct Section {
  std::uint8_t id;
  Bytes body;
};

constexpr std::uint8_t kI32 = 0x7f, kI64 = 0x7e;

// Opcodes the rewriter acts on.
enum : std::uint8_t {
  op_unreachable = 0x00, op_block = 0x02, op_loop = 0x03, op_if = 0x04, op_else = 0x05,
  op_end = 0x0b, op_br = 0x0c, op_br_if = 0x0d, op_br_table = 0x0e, op_return = 0x0f,
  op_call = 0x10, op_call_indirect = 0x11, op_local_get = 0x20, op_local_set = 0x21,
  op_global_get = 0x23, op_global_set = 0x24, op_memory_size = 0x3f, op_memory_grow = 0x40,
  op_i32_const = 0x41, op_i64_const = 0x42, op_i64_lt_s = 0x53, op_i64_le_u = 0x58,
  op_i64_sub = 0x7d, op_i64_add = 0x7c, op_i64_extend_i32_u = 0xad,
};

// The byte range lets the rewriter copy the original instruction, immediates included, without
// re-encoding it.
struct Instr {
  std::size_t begin, end;  // byte range in the body
  std::uint8_t op;
};

// A block type is either one byte (empty or a single value type) or a signed 33-bit type index, so
// the first byte is peeked before choosing.
void skip_block_type(Reader& r) {
  std::uint8_t b = *r.pos();
  if (b == 0x40 || (b >= 0x6f && b <= 0x7f)) {
    r.byte();
    return;
  }
  r.sleb(33);
}

// Decodes one instruction's immediates, leaving the reader after it.
void skip_immediates(Reader& r, std::uint8_t op) {
  switch (op) {
    case op_block: case op_loop: case op_if: skip_block_type(r); return;
    // Each of these carries a single unsigned index immediate.
    case op_br: case op_br_if: case op_call: case 0x20: case 0x21: case 0x22: case 0x23:
    case 0x24: case 0x25: case 0x26: case 0xd2:
      r.uleb(); return;
    case op_br_table: {
      auto n = r.uleb();
      // A count n is followed by n + 1 labels, the last being the default, hence <=.
      for (std::uint64_t i = 0; i <= n; ++i) r.uleb();
      return;
    }
    case op_call_indirect: r.uleb(); r.uleb(); return;
    // A count followed by that many one-byte entries.
    case 0x1c: {
      auto n = r.uleb();
      r.skip(n);
      return;
    }
    case op_memory_size: case op_memory_grow: r.uleb(); return;
    case op_i32_const: r.sleb(32); return;
    case op_i64_const: r.sleb(64); return;
    case 0x43: r.skip(4); return;
    case 0x44: r.skip(8); return;
    case 0xd0: r.byte(); return;
    case 0xfc: {
      auto sub = r.uleb();
      switch (sub) {
        case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: return;
        case 8: r.uleb(); r.uleb(); return;            // memory.init
        case 9: r.uleb(); return;                      // data.drop
        case 10: r.uleb(); r.uleb(); return;           // memory.copy
        case 11: r.uleb(); return;                     // memory.fill
        case 12: r.uleb(); r.uleb(); return;           // table.init
        case 13: r.uleb(); return;                     // elem.drop
        case 14: r.uleb(); r.uleb(); return;           // table.copy
        case 15: case 16: case 17: r.uleb(); return;   // table.grow/size/fill
        default: throw Failure{"an unknown 0xfc instruction " + std::to_string(sub)};
      }
    }
    default: break;
  }
  if (op >= 0x28 && op <= 0x3e) {  // loads and stores: alignment (with memory flag), offset
    auto align = r.uleb();
    // Bit 6 of the alignment field means a memory index comes before the offset.
    if (align & 0x40) r.uleb();
    r.uleb(64);
    return;
  }
  // Opcodes without immediates; anything not matched by this point is rejected, so no instruction
  // is copied with a misread length.
  if (op == 0x00 || op == 0x01 || op == op_else || op == op_end || op == op_return ||
      op == 0x1a || op == 0x1b || (op >= 0x45 && op <= 0xc4) || op == 0xd1)
    return;
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", op);
  throw Failure{std::string("an unsupported instruction ") + buf};
}

// Ends a straight-line segment: control can leave or arrive right after these.
bool ends_segment(std::uint8_t op) {
  // Calls and memory.grow are included, so the charge for the instructions after them is emitted
  // after the rewritten instruction.
  switch (op) {
    case op_block: case op_loop: case op_if: case op_else: case op_end: case op_br:
    case op_br_if: case op_br_table: case op_return: case op_call: case op_call_indirect:
    case op_unreachable: case op_memory_grow:
      return true;
    default:
      return false;
  }
}

// Holds what run learns about the module and the indices of the added items; run must fill these
// before rewrite_body or grow_wrapper_body reads them.
struct Rewriter {
  std::vector<FuncType> types;
  std::vector<std::uint32_t> func_types;  // of every function, imports first
  std::uint32_t imported_funcs = 0;
  std::uint32_t imported_globals = 0;
  std::uint32_t defined_globals = 0;
  // The two globals go after every existing global and the wrapper after every function, so no
  // existing index changes.
  std::uint32_t fuel_global = 0, hit_global = 0, grow_func = 0;
  std::uint32_t grow_type = 0;
  // The cap for the grow wrapper, in 64 KiB pages.
  std::uint64_t cap_pages = 0;
  std::vector<std::pair<std::vector<std::uint8_t>, std::uint32_t>> extra_types;  // results → index

  // Multi-result block types need a type index, so this appends a type with no params and these
  // results and reuses it for the same list later. Only types added here are searched, not the
  // module's own.
  std::uint32_t type_for_results(const std::vector<std::uint8_t>& results) {
    for (auto& [r, idx] : extra_types)
      if (r == results) return idx;
    std::uint32_t idx = static_cast<std::uint32_t>(types.size());
    types.push_back(FuncType{{}, results});
    extra_types.push_back({results, idx});
    return idx;
  }

  // Emits local = local - cost with no check, so fuel can go negative until the next emit_check
  // runs.
  void emit_charge(Bytes& out, std::uint32_t local, std::uint64_t cost) {
    out.push_back(op_local_get); put_uleb(out, local);
    out.push_back(op_i64_const); put_sleb(out, static_cast<std::int64_t>(cost));
    out.push_back(op_i64_sub);
    out.push_back(op_local_set); put_uleb(out, local);
  }
  // Copies the local fuel into the exported global, so callees and the host see the current value.
  void emit_flush(Bytes& out, std::uint32_t local) {
    out.push_back(op_local_get); put_uleb(out, local);
    out.push_back(op_global_set); put_uleb(out, fuel_global);
  }
  // Takes the global back into the local after a callee may have spent from it.
  void emit_reload(Bytes& out, std::uint32_t local) {
    out.push_back(op_global_get); put_uleb(out, fuel_global);
    out.push_back(op_local_set); put_uleb(out, local);
  }
  // Traps when the fuel is negative, flushing it first so the host can tell why.
  void emit_check(Bytes& out, std::uint32_t local, bool flushed) {
    out.push_back(op_local_get); put_uleb(out, local);
    out.push_back(op_i64_const); put_sleb(out, 0);
    out.push_back(op_i64_lt_s);
    out.push_back(op_if); out.push_back(0x40);
    // At loop heads the caller has just flushed, so the flush is left out there.
    if (!flushed) emit_flush(out, local);
    out.push_back(op_unreachable);
    out.push_back(op_end);
  }

  // Returns the new body for one function. Each straight-line segment costs one unit per
  // instruction and is charged at its start, but fuel is checked only at function entry and at
  // each loop head.
  Bytes rewrite_body(const std::uint8_t* body, std::size_t size, std::uint32_t func_index) {
    const FuncType& type = types.at(func_types.at(func_index));
    Reader r(body, size);
    Bytes out;
    // Locals: the declarations as they are, plus one i64 for the fuel.
    auto groups = r.uleb();
    // Parameters come first in the local index space, so the fuel local's index is the parameter
    // count plus every declared local.
    std::uint64_t locals = type.params.size();
    // One more declaration group for the fuel local; it is written last, so no existing local
    // index moves.
    put_uleb(out, groups + 1);
    for (std::uint64_t g = 0; g < groups; ++g) {
      auto n = r.uleb();
      auto t = r.byte();
      locals += n;
      put_uleb(out, n);
      out.push_back(t);
    }
    if (locals >= 50000) throw Failure{"a function has too many locals"};
    const auto fuel_local = static_cast<std::uint32_t>(locals);
    put_uleb(out, 1);
    out.push_back(kI64);

    // Decode the instructions once.
    std::vector<Instr> instrs;
    const std::uint8_t* base = body;
    // Each instruction is decoded once to learn its byte range; the bytes themselves are copied in
    // the second pass.
    while (!r.done()) {
      Instr in;
      in.begin = static_cast<std::size_t>(r.pos() - base);
      in.op = r.byte();
      skip_immediates(r, in.op);
      in.end = static_cast<std::size_t>(r.pos() - base);
      instrs.push_back(in);
    }
    if (instrs.empty() || instrs.back().op != op_end) throw Failure{"a function body does not end"};

    // Cost of the segment starting at each instruction index (filled at segment starts).
    std::vector<std::uint32_t> segment_cost(instrs.size() + 1, 0);
    {
      std::size_t start = 0;
      // segment_cost[start] counts the instructions from start through the next segment-ending
      // one. Example: local.get, local.get, call, end gives segment_cost[0] = 3 and
      // segment_cost[3] = 1.
      for (std::size_t i = 0; i < instrs.size(); ++i) {
        if (ends_segment(instrs[i].op)) {
          segment_cost[start] = static_cast<std::uint32_t>(i - start + 1);
          start = i + 1;
        }
      }
    }

    // The body runs inside a block of the function's results, so that every way out (the last
    // end and branches to the outermost label) passes the flush after it.
    emit_reload(out, fuel_local);
    // The first segment is charged and checked before the wrapper block opens.
    if (segment_cost[0]) emit_charge(out, fuel_local, segment_cost[0]);
    emit_check(out, fuel_local, false);
    out.push_back(op_block);
    // The block type is empty, a single value-type byte, or a type index when there are several
    // results.
    if (type.results.empty()) out.push_back(0x40);
    else if (type.results.size() == 1) out.push_back(type.results[0]);
    else put_sleb(out, type_for_results(type.results));

    for (std::size_t i = 0; i < instrs.size(); ++i) {
      const Instr& in = instrs[i];
      const bool last = i + 1 == instrs.size();
      switch (in.op) {
        case op_call: case op_call_indirect:
          // Flushing before the call lets the callee spend from the current fuel; reloading
          // afterwards keeps what it spent.
          emit_flush(out, fuel_local);
          put_bytes(out, base + in.begin, in.end - in.begin);
          emit_reload(out, fuel_local);
          break;
        case op_return:
          // return leaves the function without passing the flush after the wrapper block, so it
          // flushes here.
          emit_flush(out, fuel_local);
          put_bytes(out, base + in.begin, in.end - in.begin);
          break;
        case op_memory_grow:
          // The call replaces memory.grow together with its memory-index immediate; the wrapper is
          // (i32) -> (i32), so the stack effect is unchanged.
          out.push_back(op_call); put_uleb(out, grow_func);
          break;
        case op_loop:
          put_bytes(out, base + in.begin, in.end - in.begin);
          // The loop body's segment is charged right after the loop opcode, inside the loop, so
          // each branch back to the loop label pays again; the check then reads the flushed value.
          if (segment_cost[i + 1]) emit_charge(out, fuel_local, segment_cost[i + 1]);
          emit_flush(out, fuel_local);
          emit_check(out, fuel_local, true);
          continue;  // charged already
        default:
          put_bytes(out, base + in.begin, in.end - in.begin);
          break;
      }
      if (last) {
        // The original last end closed the wrapper block.
        emit_flush(out, fuel_local);
        // This added end closes the function itself.
        out.push_back(op_end);
      } else if (ends_segment(in.op) && segment_cost[i + 1]) {
        // Charges the segment that starts after this instruction, placed after it so that control
        // landing there pays: the code after an end, a br_if that falls through, or an if or else
        // arm.
        emit_charge(out, fuel_local, segment_cost[i + 1]);
      }
    }
    return out;
  }

  // (param i32) (result i32): memory.grow unless the new size passes the cap.
  Bytes grow_wrapper_body() const {
    Bytes out;
    put_uleb(out, 0);  // no locals beyond the parameter
    out.push_back(op_block); out.push_back(0x40);
    // Current size plus the request, both widened to i64 so the sum can't wrap, is compared with
    // the cap. Example: cap 8192 pages, size 8000 and request 300 give 8300 > 8192, so the hit
    // flag is set and -1 is returned, as for a failed grow.
    out.push_back(op_memory_size); out.push_back(0x00);
    out.push_back(op_i64_extend_i32_u);
    out.push_back(op_local_get); put_uleb(out, 0);
    out.push_back(op_i64_extend_i32_u);
    out.push_back(op_i64_add);
    out.push_back(op_i64_const); put_sleb(out, static_cast<std::int64_t>(cap_pages));
    out.push_back(op_i64_le_u);
    // Within the cap, the branch leaves the block and the real memory.grow runs.
    out.push_back(op_br_if); put_uleb(out, 0);
    out.push_back(op_i32_const); put_sleb(out, 1);
    out.push_back(op_global_set); put_uleb(out, hit_global);
    out.push_back(op_i32_const); put_sleb(out, -1);
    out.push_back(op_return);
    out.push_back(op_end);
    out.push_back(op_local_get); put_uleb(out, 0);
    out.push_back(op_memory_grow); out.push_back(0x00);
    out.push_back(op_end);
    return out;
  }

  // The type, import, function and global sections are read before the added indices are fixed.
  // Bodies are rewritten before the type section is rebuilt, because rewriting can add block
  // types.
  Bytes run(std::span<const std::uint8_t> module) {
    if (module.size() < 8 || std::memcmp(module.data(), "\0asm\1\0\0\0", 8) != 0)
      throw Failure{"it is not a WebAssembly module of version 1"};
    Reader r(module.data() + 8, module.size() - 8);
    std::vector<Section> sections;
    while (!r.done()) {
      Section s;
      s.id = r.byte();
      auto len = r.uleb();
      if (len > r.left()) throw Failure{"a section runs past the end of the module"};
      const std::uint8_t* p = r.pos();
      r.skip(len);
      // Custom sections are dropped unless they are named "name".
      if (s.id == 0) {
        Reader name(p, len);
        auto n = name.uleb();
        if (n > name.left()) throw Failure{"a custom section name runs past its section"};
        if (std::string_view(reinterpret_cast<const char*>(name.pos()), n) != "name") continue;
      }
      s.body.assign(p, p + len);
      sections.push_back(std::move(s));
    }
    auto find = [&](std::uint8_t id) -> Section* {
      for (auto& s : sections)
        if (s.id == id) return &s;
      return nullptr;
    };

    // Types.
    if (Section* s = find(1)) {
      Reader t(s->body.data(), s->body.size());
      auto n = t.uleb();
      for (std::uint64_t i = 0; i < n; ++i) {
        // Only function types are accepted; params and results are kept as raw bytes.
        if (t.byte() != 0x60) throw Failure{"a type is not a function type"};
        FuncType ft;
        auto np = t.uleb();
        for (std::uint64_t k = 0; k < np; ++k) ft.params.push_back(t.byte());
        auto nr = t.uleb();
        for (std::uint64_t k = 0; k < nr; ++k) ft.results.push_back(t.byte());
        types.push_back(std::move(ft));
      }
    }
    // Imports: count functions and globals, remember function types.
    if (Section* s = find(2)) {
      Reader t(s->body.data(), s->body.size());
      auto n = t.uleb();
      for (std::uint64_t i = 0; i < n; ++i) {
        // Module and field names are skipped by their lengths.
        t.skip(t.uleb());
        t.skip(t.uleb());
        auto kind = t.byte();
        switch (kind) {
          case 0: func_types.push_back(static_cast<std::uint32_t>(t.uleb())); ++imported_funcs; break;
          // Table: element type, limits flags, the minimum, and the maximum when bit 0 is set.
          case 1: { t.byte(); auto flags = t.uleb(); t.uleb(); if (flags & 1) t.uleb(); break; }
          case 2: { auto flags = t.uleb(); t.uleb(64); if (flags & 1) t.uleb(64); break; }
          // Global: value type and mutability byte.
          case 3: t.byte(); t.byte(); ++imported_globals; break;
          default: throw Failure{"an unknown import kind"};
        }
      }
    }
    Section* funcs = find(3);
    if (!funcs) throw Failure{"the module has no functions"};
    {
      Reader t(funcs->body.data(), funcs->body.size());
      auto n = t.uleb();
      for (std::uint64_t i = 0; i < n; ++i) func_types.push_back(static_cast<std::uint32_t>(t.uleb()));
    }
    if (Section* s = find(6)) {
      Reader t(s->body.data(), s->body.size());
      // Only the count of defined globals is needed to place the added ones.
      defined_globals = static_cast<std::uint32_t>(t.uleb());
    }
    // Imported globals come first in the index space, then defined ones, so the next free index is
    // their sum.
    fuel_global = imported_globals + defined_globals;
    hit_global = fuel_global + 1;
    grow_func = static_cast<std::uint32_t>(func_types.size());
    grow_type = static_cast<std::uint32_t>(types.size());
    // The wrapper's type is added before rewriting, so grow_type comes ahead of any block types
    // rewrite_body appends.
    types.push_back(FuncType{{kI32}, {kI32}});

    // Code: rewrite every body, then add the wrapper's.
    Section* code = find(10);
    if (!code) throw Failure{"the module has no code section"};
    Bytes new_code;
    {
      Reader t(code->body.data(), code->body.size());
      auto n = t.uleb();
      // Every defined function needs exactly one body.
      if (n + imported_funcs != func_types.size()) throw Failure{"the function and code sections disagree"};
      // The extra body is the wrapper's, matching the entry appended to the function section
      // below.
      put_uleb(new_code, n + 1);
      for (std::uint64_t i = 0; i < n; ++i) {
        auto len = t.uleb();
        const std::uint8_t* p = t.pos();
        t.skip(len);
        Bytes body = rewrite_body(p, len, static_cast<std::uint32_t>(imported_funcs + i));
        put_uleb(new_code, body.size());
        new_code.insert(new_code.end(), body.begin(), body.end());
      }
      Bytes wrapper = grow_wrapper_body();
      put_uleb(new_code, wrapper.size());
      new_code.insert(new_code.end(), wrapper.begin(), wrapper.end());
    }
    code->body = std::move(new_code);

    // Type section, rebuilt with the added types.
    {
      Bytes b;
      put_uleb(b, types.size());
      for (auto& ft : types) {
        b.push_back(0x60);
        put_uleb(b, ft.params.size());
        b.insert(b.end(), ft.params.begin(), ft.params.end());
        put_uleb(b, ft.results.size());
        b.insert(b.end(), ft.results.begin(), ft.results.end());
      }
      set_section(sections, 1, std::move(b));
    }
    // Function section: the wrapper's type.
    append_entries(*funcs, 1, [&](Bytes& b) { put_uleb(b, grow_type); });
    // Globals: fuel (i64, mutable) and the hit flag (i32, mutable).
    {
      auto add = [&](Bytes& b) {
        // Each global is its value type, mutable flag 1, and a constant-zero initializer closed by
        // end.
        b.push_back(kI64); b.push_back(1); b.push_back(op_i64_const); put_sleb(b, 0); b.push_back(op_end);
        b.push_back(kI32); b.push_back(1); b.push_back(op_i32_const); put_sleb(b, 0); b.push_back(op_end);
      };
      Section* g = find(6);
      // Without a global section, an empty one with count 0 is inserted first so append_entries
      // can extend it.
      if (!g) {
        Bytes b;
        put_uleb(b, 0);
        set_section(sections, 6, std::move(b));
        g = find(6);
      }
      append_entries(*g, 2, add);
    }
    // Exports.
    {
      auto add = [&](Bytes& b) {
        // Export kind 3 marks a global.
        put_name(b, fuel_export); b.push_back(3); put_uleb(b, fuel_global);
        put_name(b, memory_hit_export); b.push_back(3); put_uleb(b, hit_global);
      };
      Section* e = find(7);
      if (!e) {
        Bytes b;
        put_uleb(b, 0);
        set_section(sections, 7, std::move(b));
        e = find(7);
      }
      append_entries(*e, 2, add);
    }

    // The original 8-byte header is kept, then each section is written with a freshly computed
    // size.
    Bytes out(module.begin(), module.begin() + 8);
    for (auto& s : sections) {
      out.push_back(s.id);
      put_uleb(out, s.body.size());
      out.insert(out.end(), s.body.begin(), s.body.end());
    }
    return out;
  }

  // Position of known sections: custom sections keep their place, new ones go in order.
  static int order_of(std::uint8_t id) {
    static const int order[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 12, 11, 6};  // by id
    // Ids 13 and above rank after all listed ids.
    return id < 13 ? order[id] : 100;
  }
  // Replaces the body of the section with this id if there is one. Otherwise it inserts before the
  // first non-custom section ranking later, passing over custom sections so they keep their place.
  static void set_section(std::vector<Section>& sections, std::uint8_t id, Bytes body) {
    for (auto& s : sections)
      if (s.id == id) {
        s.body = std::move(body);
        return;
      }
    auto it = sections.begin();
    for (; it != sections.end(); ++it)
      if (it->id != 0 && order_of(it->id) > order_of(id)) break;
    sections.insert(it, Section{id, std::move(body)});
  }
  template <class F>
  static void append_entries(Section& s, std::uint64_t added, F&& write) {
    Reader t(s.body.data(), s.body.size());
    auto n = t.uleb();
    Bytes b;
    put_uleb(b, n + added);
    b.insert(b.end(), t.pos(), t.pos() + t.left());
    write(b);
    s.body = std::move(b);
  }
};

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> rewrite_for_fuel(
    std::span<const std::uint8_t> module, std::uint64_t memory_cap_bytes) {
  try {
    Rewriter rw;
    // Rounds down to whole 64 KiB pages: 536870912 bytes gives 8192 pages.
    rw.cap_pages = memory_cap_bytes / 65536;
    return rw.run(module);
  } catch (const Failure& f) {
    return std::unexpected("the module can't be metered: " + f.what);
  } catch (const std::out_of_range&) {
    return std::unexpected(std::string("the module can't be metered: an index is out of range"));
  }
}

}  // namespace bramble::wasm_exec
