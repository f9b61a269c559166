#pragma once
// An AWS event-stream encoder of the test tree, written apart from the program's decoder so
// that the two check each other: typed headers, CRC-32 of prelude and message.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace bramble::router_fake {

struct ByteArray {
  std::string bytes;
};
struct Timestamp {
  std::int64_t millis = 0;
};
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
};

// Types 0/1 (bool), 2 (byte), 3 (short), 4 (integer), 5 (long), 6 (byte array), 7 (string),
// 8 (timestamp), 9 (UUID).
using HeaderValue = std::variant<bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t,
                                 ByteArray, std::string, Timestamp, Uuid>;

struct FrameHeader {
  std::string name;
  HeaderValue value;
};

std::uint32_t crc32(std::string_view bytes);

// One whole frame.
std::string encode_frame(const std::vector<FrameHeader>& headers, std::string_view payload);
// One whole frame around headers given as their raw bytes (for malformed ones).
std::string encode_raw_frame(std::string_view header_bytes, std::string_view payload);
// A 12-byte prelude with a good checksum, whatever the lengths say.
std::string prelude(std::uint32_t total, std::uint32_t headers_length);

// Converse stream frames as Bedrock writes them.
std::string event_frame(std::string_view event_type, const nlohmann::json& payload);
std::string exception_frame(std::string_view exception_type, const nlohmann::json& payload);
std::string error_frame(std::string_view code, std::string_view message);

std::string message_start();
std::string text_delta(std::uint64_t index, std::string_view text);
std::string block_stop(std::uint64_t index);
std::string message_stop(std::string_view reason);
std::string metadata(std::uint64_t input, std::uint64_t output, std::uint64_t cache_read = 0,
                     std::uint64_t cache_write = 0);
std::string tool_start(std::uint64_t index, std::string_view id, std::string_view name);
std::string tool_delta(std::uint64_t index, std::string_view input);
std::string reasoning_text(std::uint64_t index, std::string_view text);
std::string reasoning_signature(std::uint64_t index, std::string_view signature);
std::string reasoning_redacted(std::uint64_t index, std::string_view redacted);

// A whole answer: messageStart, one text delta per piece at block 0, its stop, messageStop
// "end_turn" and metadata.
std::vector<std::string> text_reply(const std::vector<std::string>& pieces);

}  // namespace bramble::router_fake
