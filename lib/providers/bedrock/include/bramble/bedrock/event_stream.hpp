#pragma once
// Cuts an AWS event-stream body into checked frames: a 12-byte prelude (total length, headers
// length, CRC-32 of those 8 bytes), typed headers, the payload and a CRC-32 of everything
// before it. Only string headers are kept; the decoder knows nothing of Converse events.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bramble::bedrock {

struct Frame {
  std::vector<std::pair<std::string, std::string>> headers;  // string headers, in frame order
  std::string payload;

  // The value of the first string header of that name (compared exactly), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A failure of the reply stream that carries only its text.
struct StreamError {
  std::string message;
};

inline constexpr std::uint32_t kMaxFrameLength = 16 * 1024 * 1024;
inline constexpr std::uint32_t kMaxHeadersLength = 128 * 1024;

class Decoder {
 public:
  // Discards the bytes of frames already returned, then appends `chunk`. Compacting only here
  // lets a chunk that holds many frames be decoded without moving bytes.
  void push(std::string_view chunk);

  // One complete frame (consumed), nothing yet (the buffer holds no complete frame), or an
  // error (nothing consumed). A bad length is reported as soon as the prelude is in.
  std::expected<std::optional<Frame>, StreamError> next_frame();

  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;
};

// `text` with invalid UTF-8 sequences replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

}  // namespace bramble::bedrock
