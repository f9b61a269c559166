// Picture checks: the PNG and JPEG steps of `inspect`, the preparation of a picture's copies
// for the model and the interface, and the reader of the checker module's prepared answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bramble/file_guard/error.hpp"
#include "bramble/file_guard/kind.hpp"

namespace bramble::file_guard::images {

enum class ImageKind : std::uint8_t { png, jpeg, webp, gif };

std::string_view name(ImageKind kind);

struct Encoded {
  std::string media_type;  // "image/jpeg" or "image/png"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string data;

  friend bool operator==(const Encoded&, const Encoded&) = default;
};

struct PreparedImage {
  ImageKind kind = ImageKind::png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Encoded model;
  Encoded thumbnail;

  friend bool operator==(const PreparedImage&, const PreparedImage&) = default;
};

inline constexpr std::uint32_t kMaxSide = 20'000;
inline constexpr std::uint64_t kMaxPixels = 50'000'000;
inline constexpr std::uint32_t kModelSide = 1568;
inline constexpr std::uint32_t kThumbnailSide = 512;
// What the reply reader accepts for one image.
inline constexpr std::size_t kMaxEncodedBytes = 3'750'000;
// What preparation aims for: a model copy the turn's image budget can still send.
inline constexpr std::size_t kModelCopyTarget = 3'300'000;
inline constexpr std::size_t kMaxPreparedReply = 8'388'608;

std::optional<ImageKind> sniff_image(std::string_view bytes);
bool is_heic(std::string_view bytes);

// The PNG and JPEG steps of `inspect`: decode the whole picture within limits and set the
// report's width and height.
Result<void> inspect_png(std::string_view bytes, Report& report);
Result<void> inspect_jpeg(std::string_view bytes, Report& report);

// Checks a picture and makes its model copy (at most 1568 pixels a side, PNG for pictures
// that came as PNG or GIF unless that passes about 3.3 MB, else JPEG) and its JPEG thumbnail
// (at most 512 pixels a side). WebP is refused.
Result<PreparedImage> prepare_image(std::string_view bytes);

// The checker module's answer to "prepare-image", one JSON object.
std::string write_prepared_reply(const Result<PreparedImage>& prepared);
Result<PreparedImage> parse_prepared_reply(std::string_view output);

}  // namespace bramble::file_guard::images
