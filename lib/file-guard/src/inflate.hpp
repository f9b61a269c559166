// Raw DEFLATE (RFC 1951) decoding with a hard output cap, and the ZIP CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bramble::file_guard {

enum class InflateStatus { ok, corrupt, over_cap };

// Inflates `input` (raw DEFLATE, no zlib header) and appends to `out`, never letting the
// appended part pass `cap` bytes. Stops at the final block; bytes after it are ignored.
// On failure `out` holds what was decoded before the fault.
InflateStatus inflate_raw(std::string_view input, std::size_t cap, std::string& out);

// A zlib stream (RFC 1950): the two header bytes are checked and skipped, the Adler-32
// trailer is not required (PDF writers often leave it out or damage it).
InflateStatus inflate_zlib(std::string_view input, std::size_t cap, std::string& out);

std::uint32_t crc32(std::string_view data, std::uint32_t crc = 0);

}  // namespace bramble::file_guard
