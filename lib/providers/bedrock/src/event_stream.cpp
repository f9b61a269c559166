/*
 * Decodes a binary event stream into frames. Decoder::push appends raw body bytes, and next_frame
 * removes one complete frame at a time from the front. For each frame it checks the 12-byte
 * prelude (total length, headers length, prelude CRC-32) and the trailing CRC-32 before it walks
 * the headers and copies the payload. Only type-7 (string) headers are kept, converted with
 * valid_utf8; other header values are skipped by their size. start_ marks bytes already consumed,
 * and push compacts them away before appending, so next_frame never erases.
 */
#include "bramble/bedrock/event_stream.hpp"

#include <zlib.h>

#include <cstring>

namespace bramble::bedrock {
namespace {

// Big-endian 32-bit read; the caller must make sure four bytes are available at p.
std::uint32_t read_u32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::uint32_t crc32_of(const unsigned char* data, std::size_t length) {
  // Seeded with zero, so the result is the checksum of this range alone, comparable to the value
  // stored in the frame.
  return static_cast<std::uint32_t>(::crc32_z(0L, data, length));
}

StreamError malformed_header() { return {"Bedrock sent a reply with a malformed frame header"}; }

// The value size of a fixed-size header type, or -1 for the length-prefixed and unknown types.
int fixed_value_size(unsigned type) {
  switch (type) {
    case 0:
    case 1:
      return 0;
    case 2:
      return 1;
    case 3:
      return 2;
    case 4:
      return 4;
    case 5:
    case 8:
      return 8;
    case 9:
      return 16;
    default:
      return -1;
  }
}

}  // namespace

// Linear scan in frame order, so with duplicate names the first one wins; the view points into
// this Frame and lives only as long as it does.
std::optional<std::string_view> Frame::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

// Every ill-formed sequence becomes the replacement character. Example: "\xE0\x80" gives two
// replacements, because E0 needs a second byte of at least A0 (good stays 1), and the lone 0x80
// then cannot start a sequence.
std::string valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  // Fast path: pure ASCII is copied as it is.
  while (i < n && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  if (i == n) return std::string(text);
  std::string out(text.substr(0, i));
  out.reserve(n + 8);
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t length = 0;
    // low and high bound only the second byte: they exclude overlong forms after E0 and F0,
    // surrogates after ED, and values past the Unicode range after F4.
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    }
    // Bytes 0x80–0xC1 and 0xF5–0xFF never start a sequence, so each one is replaced on its own.
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // A maximal valid prefix of a sequence is replaced by one U+FFFD.
    std::size_t good = 1;
    // The loop also stops at the end of text, so a sequence cut off by the end of the input
    // becomes a single replacement.
    while (good < length && i + good < n) {
      const auto next = static_cast<unsigned char>(text[i + good]);
      const unsigned char lo = good == 1 ? low : 0x80;
      const unsigned char hi = good == 1 ? high : 0xBF;
      if (next < lo || next > hi) break;
      ++good;
    }
    if (good == length) {
      out.append(text.substr(i, length));
    } else {
      out += kReplacement;
    }
    // Advancing by good rather than length makes the byte that broke the sequence be examined
    // again as a possible new start.
    i += good;
  }
  return out;
}

// Compaction happens only here, so next_frame just moves start_ forward; Frame copies its data, so
// erasing does not affect frames already returned.
void Decoder::push(std::string_view chunk) {
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(chunk);
}

std::expected<std::optional<Frame>, StreamError> Decoder::next_frame() {
  const std::size_t available = buffer_.size() - start_;
  // An empty optional means "need more bytes", not an error; the prelude alone takes 12 bytes.
  if (available < 12) return std::optional<Frame>();
  const auto* frame = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
  const std::uint32_t total = read_u32(frame);
  const std::uint32_t headers_length = read_u32(frame + 4);
  // The prelude checksum is checked before the lengths are trusted, so a corrupted length cannot
  // make the decoder wait for bytes that never come.
  if (crc32_of(frame, 8) != read_u32(frame + 8)) {
    return std::unexpected(StreamError{"Bedrock sent a damaged reply (a frame's prelude checksum did not match)"});
  }
  // The 16 is the 12-byte prelude plus the 4-byte trailing CRC. Widening to 64 bits stops
  // headers_length + 16 from overflowing. The check also guarantees total >= 16, so total - 4 and
  // the payload length below cannot underflow.
  if (std::uint64_t{headers_length} + 16 > total || total > kMaxFrameLength ||
      headers_length > kMaxHeadersLength) {
    return std::unexpected(StreamError{
        "Bedrock sent a reply that is not a valid event stream (frame length " + std::to_string(total) + ")"});
  }
  if (available < total) return std::optional<Frame>();
  if (crc32_of(frame, total - 4) != read_u32(frame + total - 4)) {
    return std::unexpected(StreamError{"Bedrock sent a damaged reply (a frame's checksum did not match)"});
  }

  Frame result;
  const unsigned char* cursor = frame + 12;
  std::size_t remaining = headers_length;
  while (remaining > 0) {
    const std::size_t name_length = *cursor;
    if (name_length >= remaining) return std::unexpected(malformed_header());
    const auto* name = reinterpret_cast<const char*>(cursor + 1);
    // A header needs name_length + 2 bytes (length byte, name, type byte); this rejects a header
    // whose name or type byte would run past the headers section.
    if (name_length + 1 >= remaining) return std::unexpected(malformed_header());
    const unsigned type = cursor[1 + name_length];
    cursor += name_length + 2;
    remaining -= name_length + 2;
    std::size_t value_size = 0;
    // Types 6 and 7 carry a 2-byte big-endian length before the value, for example bytes
    // 1,'a',7,0,2,'x','y' for header "a" = "xy". Only type 7 is kept.
    if (type == 6 || type == 7) {
      if (remaining < 2) return std::unexpected(malformed_header());
      const std::size_t length = (std::size_t{cursor[0]} << 8) | cursor[1];
      if (remaining < 2 + length) return std::unexpected(malformed_header());
      value_size = 2 + length;
      if (type == 7) {
        result.headers.emplace_back(valid_utf8({name, name_length}),
                                    valid_utf8({reinterpret_cast<const char*>(cursor + 2), length}));
      }
    } else {
      const int size = fixed_value_size(type);
      // For an unknown type the value size cannot be known, so the rest of the headers cannot be
      // walked and the frame is rejected.
      if (size < 0 || remaining < static_cast<std::size_t>(size)) return std::unexpected(malformed_header());
      value_size = static_cast<std::size_t>(size);
    }
    cursor += value_size;
    remaining -= value_size;
  }
  const std::size_t payload_offset = 12 + headers_length;
  result.payload.assign(reinterpret_cast<const char*>(frame) + payload_offset, total - 4 - payload_offset);
  // The frame counts as consumed only after it parsed fully; on any error start_ stays put.
  start_ += total;
  return std::optional<Frame>(std::move(result));
}

}  // namespace bramble::bedrock
