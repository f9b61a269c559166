/*
 * Writes four small files into a folder and builds a matching artifact table from their SHA-256
 * digests: an interpreter file, a ZIP used as the standard library, and two wheel ZIPs. The
 * constructor writes each file through write, which records the digest of exactly the bytes
 * written. existing instead reads files that are already on disk and hashes them, so another
 * process can rebuild the same table for the same folder. tamper changes a file but leaves its
 * digest alone, so table keeps expecting the old bytes.
 */
#pragma once
// Small stand-ins for the Python artifacts: a stored ZIP as the standard library and two
// wheels, with a manifest table made from their digests.
#include <zlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "bramble/core/sha256.hpp"
#include "bramble/wasm_exec/manifest.hpp"

namespace bramble::wasm_exec::testing {

// A ZIP archive of stored entries.
inline std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  // out collects each local header followed by its data, in entry order; central collects the
  // directory records, which are appended only after all data so that their start offset is known.
  std::string out, central;
  // Both writers emit little-endian bytes, for example u32(s, 0x04034b50) pushes 50 4b 03 04, low
  // half first.
  auto u16 = [](std::string& s, unsigned v) { s.push_back(char(v & 0xff)); s.push_back(char(v >> 8 & 0xff)); };
  auto u32 = [&](std::string& s, unsigned long v) { u16(s, v & 0xffff); u16(s, v >> 16 & 0xffff); };
  for (const auto& [name, data] : entries) {
    // CRC-32 of the raw bytes; since nothing is compressed, it covers exactly what is stored.
    const unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    // Start of this entry's local header; the central record below points back to it.
    const auto offset = out.size();
    // Local header: signature, version 20, no flags, method 0 (stored), then the two time and date
    // fields.
    u32(out, 0x04034b50); u16(out, 20); u16(out, 0); u16(out, 0); u16(out, 0); u16(out, 0x21);
    // Compressed and uncompressed sizes are both the data length, and there is no extra field.
    u32(out, crc); u32(out, data.size()); u32(out, data.size()); u16(out, name.size()); u16(out, 0);
    out += name;
    out += data;
    // The central record repeats the header fields, adds a version-made-by field, and leaves the
    // comment, disk and attribute fields at zero.
    u32(central, 0x02014b50); u16(central, 20); u16(central, 20); u16(central, 0); u16(central, 0);
    u16(central, 0); u16(central, 0x21); u32(central, crc); u32(central, data.size()); u32(central, data.size());
    u16(central, name.size()); u16(central, 0); u16(central, 0); u16(central, 0); u16(central, 0);
    u32(central, 0); u32(central, offset);
    central += name;
  }
  // The directory starts right after the last data, e.g. one entry "os.py" with 5 data bytes gives
  // a 30-byte header + 5 + 5 = 40.
  const auto central_at = out.size();
  out += central;
  // End record: disk numbers zero, the entry count on this disk and in total, then the directory's
  // size and offset, and no comment.
  u32(out, 0x06054b50); u16(out, 0); u16(out, 0); u16(out, entries.size()); u16(out, entries.size());
  u32(out, central.size()); u32(out, central_at); u16(out, 0);
  return out;
}

struct FakeArtifacts {
  std::filesystem::path folder;
  // Index i in files, digests and table refers to the same artifact throughout.
  std::array<std::string, 4> files = {"python.wasm", "stdlib.zip", "one-1.0-py3-none-any.whl",
                                      "two-1.0-py3-none-any.whl"};
  // Hex digests, filled in by write or existing; they stay empty in a default-constructed object.
  std::array<std::string, 4> digests;

  FakeArtifacts() = default;
  explicit FakeArtifacts(std::filesystem::path where) : folder(std::move(where)) {
    std::filesystem::create_directories(folder);
    write(0, "\0asm\1\0\0\0");
    write(1, stored_zip({{"os.py", "# os\n"}}));
    // This wheel also holds a directory entry, with a trailing slash and empty data, next to its
    // files.
    write(2, stored_zip({{"one/__init__.py", "ONE = 1\n"}, {"one-1.0.dist-info/", ""},
                         {"one-1.0.dist-info/METADATA", "Name: one\n"}}));
    write(3, stored_zip({{"two/__init__.py", "TWO = 2\n"}}));
  }
  // The table of artifacts another process made, digests read from the files.
  static FakeArtifacts existing(std::filesystem::path where) {
    FakeArtifacts fake;
    fake.folder = std::move(where);
    for (std::size_t i = 0; i < 4; ++i) {
      // Binary mode, so the digest matches the one write computed for the same bytes.
      std::ifstream in(fake.folder / fake.files[i], std::ios::binary);
      fake.digests[i] = core::sha256_hex(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    return fake;
  }
  // Changes a file's bytes but not the digest the table expects.
  void tamper(std::size_t i, const std::string& bytes) {
    // digests[i] is not updated, so table() still carries the digest of the earlier bytes.
    std::ofstream(folder / files[i], std::ios::binary) << bytes;
  }
  void write(std::size_t i, const std::string& bytes) {
    std::ofstream(folder / files[i], std::ios::binary) << bytes;
    digests[i] = core::sha256_hex(bytes);
  }
  std::array<Artifact, 4> table() const {
    std::array<Artifact, 4> t;
    // Built from the current digests, so it reflects whatever the last write or existing recorded.
    for (std::size_t i = 0; i < 4; ++i) t[i] = Artifact{files[i], "1.0", digests[i], "test"};
    return t;
  }
};

}  // namespace bramble::wasm_exec::testing
