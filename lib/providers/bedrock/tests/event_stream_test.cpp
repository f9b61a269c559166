/*
 * Exercises the event-stream Decoder, which buffers pushed bytes and hands out one frame per
 * next_frame call, using the fake router's encoder to build the input. next_frame returns an
 * error, an empty optional while a frame is still incomplete, or a decoded frame whose bytes then
 * leave the buffer. The tests cover partial and back-to-back frames, length limits judged from the
 * 12-byte prelude, both checksums, header parsing and UTF-8 repair of header text.
 */
#include "bramble/bedrock/event_stream.hpp"

#include "bramble/router_fake/event_stream.hpp"

#include <gtest/gtest.h>

namespace bramble::bedrock {
namespace {

namespace fake = router_fake;

// A fresh Decoder per call, so only the first frame in the bytes is looked at and anything after
// it is ignored.
std::expected<std::optional<Frame>, StreamError> decode_one(std::string_view bytes) {
  Decoder decoder;
  decoder.push(bytes);
  return decoder.next_frame();
}

// Returns "(no error)" both for a complete frame and for one still waiting on bytes, so an
// expectation on an error string fails in either case.
std::string error_of(std::string_view bytes) {
  auto result = decode_one(bytes);
  return result ? std::string("(no error)") : result.error().message;
}

// Only a prefix: each case appends the offending total length and a closing parenthesis.
const std::string kFrameLength = "Bedrock sent a reply that is not a valid event stream (frame length ";
const std::string kMalformed = "Bedrock sent a reply with a malformed frame header";

TEST(Decoder, WaitsForTheWholeFrame) {
  // The header takes 16 bytes (1 name-length byte, 11 name bytes, 1 type byte, 2 length bytes, 1
  // value byte) and the prelude plus trailing checksum another 16, leaving 68 payload bytes in a
  // 100-byte frame.
  const std::string frame = fake::encode_frame({{":event-type", std::string("x")}}, std::string(100 - 16 - 16, 'p'));
  ASSERT_EQ(frame.size(), 100u);
  Decoder decoder;
  decoder.push(frame.substr(0, 11));
  auto nothing = decoder.next_frame();
  // An incomplete frame is a success holding no frame, not an error.
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
  decoder.push(frame.substr(11, 1));  // 12 bytes: a good prelude
  EXPECT_FALSE(decoder.next_frame()->has_value());
  decoder.push(frame.substr(12, 87));  // 99 bytes
  EXPECT_FALSE(decoder.next_frame()->has_value());
  decoder.push(frame.substr(99));
  auto whole = decoder.next_frame();
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  EXPECT_EQ((*whole)->header(":event-type"), "x");
  EXPECT_EQ((*whole)->payload, std::string(68, 'p'));
  // Handing out the frame removes its bytes from the buffer.
  EXPECT_EQ(decoder.buffered(), 0u);
}

TEST(Decoder, SmallestFrameAndTwoFramesInOneChunk) {
  const std::string empty = fake::encode_frame({}, "");
  ASSERT_EQ(empty.size(), 16u);
  auto frame = decode_one(empty);
  ASSERT_TRUE(frame.has_value() && frame->has_value());
  EXPECT_TRUE((*frame)->headers.empty());
  EXPECT_TRUE((*frame)->payload.empty());

  Decoder decoder;
  // The third frame is cut to 30 bytes, so after two frames the decoder reports nothing yet,
  // without an error.
  decoder.push(fake::text_delta(0, "one") + fake::text_delta(0, "two") + fake::text_delta(0, "th").substr(0, 30));
  EXPECT_NE(decoder.next_frame()->value().payload.find("one"), std::string::npos);
  EXPECT_NE(decoder.next_frame()->value().payload.find("two"), std::string::npos);
  EXPECT_FALSE(decoder.next_frame()->has_value());
  // The half frame left over is completed by the next chunk.
  const std::string third = fake::text_delta(0, "three");
  Decoder split;
  split.push(fake::text_delta(0, "one") + third.substr(0, 20));
  ASSERT_TRUE(split.next_frame()->has_value());
  EXPECT_FALSE(split.next_frame()->has_value());
  split.push(third.substr(20));
  EXPECT_NE(split.next_frame()->value().payload.find("three"), std::string::npos);
}

TEST(Decoder, LengthLimitsAreCheckedFromThePreludeAlone) {
  // Only 12 bytes are buffered: the verdict comes before the frame's bytes.
  EXPECT_EQ(error_of(fake::prelude(16777217, 0)), kFrameLength + "16777217)");
  // 131073 header bytes is one over the header limit though the total fits; 40 with 25 header
  // bytes fails because 12 prelude + 25 + 4 checksum bytes need 41; 15 is under the 16-byte
  // minimum.
  EXPECT_EQ(error_of(fake::prelude(200000, 131073)), kFrameLength + "200000)");
  EXPECT_EQ(error_of(fake::prelude(40, 25)), kFrameLength + "40)");
  EXPECT_EQ(error_of(fake::prelude(15, 0)), kFrameLength + "15)");
  // Exactly at both limits is accepted: the decoder waits for the rest instead of failing.
  auto pending = decode_one(fake::prelude(16777216, 131072));
  ASSERT_TRUE(pending.has_value());
  EXPECT_FALSE(pending->has_value());

  // A frame at the total limit decodes in full, with 16777216 minus 16 payload bytes.
  const std::string largest = fake::encode_frame({}, std::string(16777216 - 16, 'x'));
  auto frame = decode_one(largest);
  ASSERT_TRUE(frame.has_value() && frame->has_value());
  EXPECT_EQ((*frame)->payload.size(), 16777216u - 16);
}

TEST(Decoder, FlippedBitsBreakTheChecksums) {
  const std::string frame = fake::text_delta(0, "hello");
  std::string payload_flip = frame;
  // The flipped byte lies past the prelude, so the message checksum fails while the prelude
  // checksum still holds.
  payload_flip[frame.size() - 10] ^= 0x01;
  EXPECT_EQ(error_of(payload_flip), "Bedrock sent a damaged reply (a frame's checksum did not match)");
  // Runs for byte 0 and byte 7, inside the total-length and header-length fields; flipping byte 0
  // also pushes the length over the limit, yet the checksum error is expected, so the prelude
  // checksum is judged before the limits.
  for (std::size_t byte = 0; byte < 8; byte += 7) {
    std::string prelude_flip = frame;
    prelude_flip[byte] ^= 0x10;
    EXPECT_EQ(error_of(prelude_flip), "Bedrock sent a damaged reply (a frame's prelude checksum did not match)");
  }
  // Nothing is consumed on an error.
  Decoder decoder;
  decoder.push(payload_flip);
  // A failure leaves the frame's bytes in place, so buffered still equals the full frame size.
  EXPECT_FALSE(decoder.next_frame().has_value());
  EXPECT_EQ(decoder.buffered(), frame.size());
}

TEST(Decoder, KeepsOnlyStringHeaders) {
  // Only the two string headers survive, in their original order; boolean, integer, byte-array,
  // timestamp and UUID headers are parsed past and dropped.
  const std::string frame = fake::encode_frame(
      {{":message-type", std::string("event")},
       {"flag", true},
       {"off", false},
       {"b", std::int8_t{-1}},
       {"s", std::int16_t{300}},
       {"i", std::int32_t{70000}},
       {"l", std::int64_t{1} << 40},
       {"bytes", fake::ByteArray{"\x01\x02"}},
       {"when", fake::Timestamp{1700000000000}},
       {"id", fake::Uuid{}},
       {":event-type", std::string("metadata")}},
      "{}");
  auto decoded = decode_one(frame);
  ASSERT_TRUE(decoded.has_value() && decoded->has_value());
  const std::vector<std::pair<std::string, std::string>> expected{{":message-type", "event"},
                                                                  {":event-type", "metadata"}};
  EXPECT_EQ((*decoded)->headers, expected);
}

TEST(Decoder, MalformedHeaders) {
  // Builds a string header by hand: name length byte, name, type 7, the declared value length as
  // two big-endian bytes, then the actual value bytes, which need not match the declared length.
  auto string_header = [](std::string name, std::uint16_t declared, std::string value) {
    std::string raw(1, static_cast<char>(name.size()));
    raw += name;
    raw.push_back(7);
    raw.push_back(static_cast<char>(declared >> 8));
    raw.push_back(static_cast<char>(declared & 0xFF));
    return raw + value;
  };
  const std::string cases[] = {
      std::string("\x01" "a\x0a", 3),            // type 10
      string_header("a", 9, "short"),           // the string runs past the section
      std::string("\x05" "ab", 3),               // the name runs past the section
      std::string("\x02" "ab", 3),               // no room for the type byte
      std::string("\x01" "a\x04\x00\x00", 5),    // an integer cut short
      std::string("\x01" "a\x07\x00", 4),        // a string length cut short
  };
  for (const auto& raw : cases) {
    // Each case is the whole header section of an otherwise valid frame, so the failure comes from
    // header parsing alone.
    EXPECT_EQ(error_of(fake::encode_raw_frame(raw, "{}")), kMalformed) << testing::PrintToString(raw);
  }
  // The declared length 5 matches "short", so the same builder yields a valid header.
  auto good = decode_one(fake::encode_raw_frame(string_header("a", 5, "short"), ""));
  ASSERT_TRUE(good.has_value() && good->has_value());
  EXPECT_EQ((*good)->header("a"), "short");
}

TEST(Decoder, InvalidUtf8IsReplaced) {
  // Both the name and the value carry a bad byte, and each is replaced by U+FFFD rather than
  // rejected.
  auto decoded = decode_one(fake::encode_frame({{"n\xFF" "me", std::string("v\xC3")}}, ""));
  ASSERT_TRUE(decoded.has_value() && decoded->has_value());
  ASSERT_EQ((*decoded)->headers.size(), 1u);
  EXPECT_EQ((*decoded)->headers[0].first, "n\xEF\xBF\xBDme");
  EXPECT_EQ((*decoded)->headers[0].second, "v\xEF\xBF\xBD");
  // A sequence cut short at the end becomes one replacement character, while the valid two-byte
  // sequence before it is kept.
  EXPECT_EQ(valid_utf8("caf\xC3\xA9 \xE2\x82"), "caf\xC3\xA9 \xEF\xBF\xBD");
  // Each of the three surrogate bytes is replaced separately.
  EXPECT_EQ(valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
  EXPECT_EQ(valid_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace bramble::bedrock
