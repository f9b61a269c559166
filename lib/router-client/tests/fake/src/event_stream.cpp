/*
 * Builds AWS event-stream frames byte by byte. Each header is a one-byte name length, the name, a
 * type byte and a big-endian value, and encode_raw_frame wraps the header bytes and payload in a
 * prelude and a trailing CRC-32. The named builders on top shape Bedrock Converse stream events as
 * JSON payloads inside event frames, and text_reply strings them into one complete answer.
 */
#include "bramble/router_fake/event_stream.hpp"

#include <zlib.h>

namespace bramble::router_fake {
namespace {

// Big-endian, most significant byte first, as every integer in the format is written.
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

struct ValueWriter {
  std::string& out;
  // A bool has no value bytes: true is written as type 0 and false as type 1.
  void operator()(bool v) const { out.push_back(v ? 0 : 1); }
  void operator()(std::int8_t v) const {
    out.push_back(2);
    out.push_back(static_cast<char>(v));
  }
  void operator()(std::int16_t v) const {
    out.push_back(3);
    put_u16(out, static_cast<std::uint16_t>(v));
  }
  void operator()(std::int32_t v) const {
    out.push_back(4);
    put_u32(out, static_cast<std::uint32_t>(v));
  }
  void operator()(std::int64_t v) const {
    out.push_back(5);
    put_u64(out, static_cast<std::uint64_t>(v));
  }
  void operator()(const ByteArray& v) const {
    out.push_back(6);
    // Byte arrays and strings carry a two-byte length before their bytes.
    put_u16(out, static_cast<std::uint16_t>(v.bytes.size()));
    out += v.bytes;
  }
  void operator()(const std::string& v) const {
    out.push_back(7);
    put_u16(out, static_cast<std::uint16_t>(v.size()));
    out += v;
  }
  void operator()(const Timestamp& v) const {
    out.push_back(8);
    put_u64(out, static_cast<std::uint64_t>(v.millis));
  }
  void operator()(const Uuid& v) const {
    out.push_back(9);
    // A UUID is its 16 raw bytes with no length prefix.
    out.append(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
  }
};

std::string json_payload(const nlohmann::json& value) { return value.dump(); }

}  // namespace

std::uint32_t crc32(std::string_view bytes) {
  // zlib's CRC-32 started from 0, the one checksum used for both the prelude and the whole
  // message.
  return static_cast<std::uint32_t>(
      ::crc32_z(0L, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

std::string encode_frame(const std::vector<FrameHeader>& headers, std::string_view payload) {
  std::string header_bytes;
  for (const auto& header : headers) {
    // Headers are written in the given order, back to back, with nothing between them.
    header_bytes.push_back(static_cast<char>(header.name.size()));
    header_bytes += header.name;
    std::visit(ValueWriter{header_bytes}, header.value);
  }
  return encode_raw_frame(header_bytes, payload);
}

std::string prelude(std::uint32_t total, std::uint32_t headers_length) {
  std::string out;
  put_u32(out, total);
  put_u32(out, headers_length);
  // The prelude CRC covers only the eight bytes written so far, and it is computed whatever the
  // two lengths claim, so tests can build inconsistent preludes that still pass this check.
  put_u32(out, crc32(out));
  return out;
}

std::string encode_raw_frame(std::string_view header_bytes, std::string_view payload) {
  // The total is 12 bytes of prelude plus headers plus payload plus the 4-byte message CRC; 10
  // header bytes and a 20-byte payload give 46.
  const auto total = static_cast<std::uint32_t>(12 + header_bytes.size() + payload.size() + 4);
  std::string frame = prelude(total, static_cast<std::uint32_t>(header_bytes.size()));
  frame.reserve(total);
  frame += header_bytes;
  frame += payload;
  // The message CRC covers everything before it, the prelude and its own CRC included.
  put_u32(frame, crc32(frame));
  return frame;
}

// Event frames name the event in ":event-type" and carry the JSON payload, dumped compactly.
std::string event_frame(std::string_view event_type, const nlohmann::json& payload) {
  return encode_frame({{":event-type", std::string(event_type)},
                       {":content-type", std::string("application/json")},
                       {":message-type", std::string("event")}},
                      json_payload(payload));
}

// Exception frames mirror event frames, with ":exception-type" and message type "exception".
std::string exception_frame(std::string_view exception_type, const nlohmann::json& payload) {
  return encode_frame({{":exception-type", std::string(exception_type)},
                       {":content-type", std::string("application/json")},
                       {":message-type", std::string("exception")}},
                      json_payload(payload));
}

std::string error_frame(std::string_view code, std::string_view message) {
  // Error frames carry the code and message as headers and have an empty payload.
  return encode_frame({{":error-code", std::string(code)},
                       {":error-message", std::string(message)},
                       {":message-type", std::string("error")}},
                      "");
}

// Each builder's JSON includes a fixed "p" string whose length differs by event type.
std::string message_start() { return event_frame("messageStart", {{"p", "abcd"}, {"role", "assistant"}}); }

std::string text_delta(std::uint64_t index, std::string_view text) {
  return event_frame("contentBlockDelta",
                     {{"contentBlockIndex", index}, {"delta", {{"text", text}}}, {"p", "abcdefgh"}});
}

std::string block_stop(std::uint64_t index) {
  return event_frame("contentBlockStop", {{"contentBlockIndex", index}, {"p", "ab"}});
}

std::string message_stop(std::string_view reason) {
  return event_frame("messageStop", {{"p", "abc"}, {"stopReason", reason}});
}

std::string metadata(std::uint64_t input, std::uint64_t output, std::uint64_t cache_read,
                     std::uint64_t cache_write) {
  // totalTokens is the sum of all four counts, so metadata(10, 5) reports 15.
  return event_frame("metadata", {{"metrics", {{"latencyMs", 812}}},
                                  {"p", "abcdef"},
                                  {"usage",
                                   {{"inputTokens", input},
                                    {"outputTokens", output},
                                    {"cacheReadInputTokens", cache_read},
                                    {"cacheWriteInputTokens", cache_write},
                                    {"totalTokens", input + output + cache_read + cache_write}}}});
}

std::string tool_start(std::uint64_t index, std::string_view id, std::string_view name) {
  return event_frame("contentBlockStart",
                     {{"contentBlockIndex", index}, {"start", {{"toolUse", {{"toolUseId", id}, {"name", name}}}}}});
}

std::string tool_delta(std::uint64_t index, std::string_view input) {
  return event_frame("contentBlockDelta", {{"contentBlockIndex", index}, {"delta", {{"toolUse", {{"input", input}}}}}});
}

std::string reasoning_text(std::uint64_t index, std::string_view text) {
  return event_frame("contentBlockDelta",
                     {{"contentBlockIndex", index}, {"delta", {{"reasoningContent", {{"text", text}}}}}});
}

std::string reasoning_signature(std::uint64_t index, std::string_view signature) {
  return event_frame("contentBlockDelta",
                     {{"contentBlockIndex", index}, {"delta", {{"reasoningContent", {{"signature", signature}}}}}});
}

std::string reasoning_redacted(std::uint64_t index, std::string_view redacted) {
  return event_frame("contentBlockDelta",
                     {{"contentBlockIndex", index},
                      {"delta", {{"reasoningContent", {{"redactedContent", redacted}}}}}});
}

std::vector<std::string> text_reply(const std::vector<std::string>& pieces) {
  // With no pieces the reply is still four frames: start, block stop, message stop and metadata.
  std::vector<std::string> frames{message_start()};
  for (const auto& piece : pieces) frames.push_back(text_delta(0, piece));
  frames.push_back(block_stop(0));
  frames.push_back(message_stop("end_turn"));
  frames.push_back(metadata(10, 5));
  return frames;
}

}  // namespace bramble::router_fake
