/*
 * Checks PNG and JPEG files for the guard and turns PNG, JPEG and GIF pictures into a model copy
 * and a thumbnail, all through the stb libraries. Every decode goes through a checked_* step that
 * first reads the declared size from the header and refuses sizes beyond the limits before stb
 * allocates pixel memory. prepare_image sniffs the format, decodes to RGB or RGBA, scales to
 * kModelSide and then to kThumbnailSide, and encodes each copy. write_prepared_reply turns the
 * result or the refusal into the JSON reply, with the image data in base64.
 */
#include "bramble/file_guard/images.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>

#include "base64.hpp"
#include "bramble/core/json_text.hpp"

namespace bramble::file_guard::images {
namespace {

constexpr std::uint64_t kPngMemoryLimit = 268'435'456;

// Big-endian 32-bit read; callers have already checked that the four bytes at `at` exist.
std::uint32_t be32(std::string_view bytes, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

std::string failure_reason() {
  const char* reason = stbi_failure_reason();
  return reason != nullptr ? reason : "unknown error";
}

struct Pixels {
  // Owns stb's pixel buffer and releases it with stbi_image_free when the Pixels is dropped or
  // reset.
  std::unique_ptr<unsigned char, void (*)(void*)> data{nullptr, stbi_image_free};
  int width = 0;
  int height = 0;
  int channels = 0;
};

// A zero side is refused before the limits are checked. A long, thin image fails the side limit
// even when its pixel count is small.
Result<void> check_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return refuse("the image has no pixels");
  if (width > kMaxSide || height > kMaxSide || width * height > kMaxPixels) {
    return refuse("the image is " + std::to_string(width) + "\u00D7" + std::to_string(height) +
                  " pixels, larger than Tidemark accepts");
  }
  return {};
}

struct PngHeader {
  std::uint32_t width;
  std::uint32_t height;
  std::uint8_t bit_depth;
  std::uint8_t color_type;
};

// The PNG's IHDR, read without decoding anything.
Result<PngHeader> read_png_header(std::string_view bytes) {
  // A PNG starts with its 8-byte signature and then the IHDR chunk: length 13 at offset 8, type at
  // 12, width at 16, height at 20, bit depth at 24 and colour type at 25. 33 bytes covers the
  // signature, the length, the type, the 13 data bytes and the CRC.
  if (bytes.size() < 33 || be32(bytes, 8) != 13 || bytes.substr(12, 4) != "IHDR") {
    return refuse("Invalid PNG", "the header chunk is missing");
  }
  PngHeader header{be32(bytes, 16), be32(bytes, 20), static_cast<std::uint8_t>(bytes[24]),
                   static_cast<std::uint8_t>(bytes[25])};
  // The PNG format limits each side to 2^31 − 1.
  if (header.width > 0x7FFFFFFF || header.height > 0x7FFFFFFF) return refuse("Invalid PNG", "the header is corrupt");
  return header;
}

int png_channels(std::uint8_t color_type) {
  switch (color_type) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 3;  // palette entries expand to RGB
    case 4: return 2;
    case 6: return 4;
    default: return 0;
  }
}

// With wanted_channels 0, stb keeps the file's own channel count and reports it. Otherwise stb
// converts to the wanted count, and channels is overwritten because stb still reports the file's
// count.
Result<Pixels> decode(std::string_view bytes, int wanted_channels, const char* invalid) {
  Pixels pixels;
  pixels.data.reset(stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                          &pixels.width, &pixels.height, &pixels.channels, wanted_channels));
  if (!pixels.data) return refuse(invalid, failure_reason());
  if (wanted_channels != 0) pixels.channels = wanted_channels;
  return pixels;
}

// The size test and decode of a PNG; `wanted_channels` 0 keeps the file's own.
Result<Pixels> checked_png(std::string_view bytes, int wanted_channels) {
  auto header = read_png_header(bytes);
  if (!header) return std::unexpected(header.error());
  if (auto sized = check_size(header->width, header->height); !sized) return std::unexpected(sized.error());
  const int channels = png_channels(header->color_type);
  // The memory needed is width × height × channels × bytes per sample. An 8-bit RGBA image of
  // 10000×10000 that passes check_size needs 400,000,000 bytes, which is over kPngMemoryLimit, so
  // it is refused before decoding.
  const std::uint64_t sample_bytes = header->bit_depth == 16 ? 2 : 1;
  std::uint64_t need = 0;
  // __builtin_mul_overflow catches a product beyond 64 bits. A colour type outside the five PNG
  // defines gives 0 channels and is refused too.
  if (channels == 0 || __builtin_mul_overflow(static_cast<std::uint64_t>(header->width) * header->height,
                                              channels * sample_bytes, &need)) {
    return refuse("the PNG is too large to decode");
  }
  if (need > kPngMemoryLimit) return refuse("Invalid PNG", "decoding needs more than the 256 MiB memory limit");
  return decode(bytes, wanted_channels, "Invalid PNG");
}

Result<Pixels> checked_jpeg(std::string_view bytes, int wanted_channels) {
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &width,
                             &height, &channels)) {
    return refuse("Invalid JPEG: " + failure_reason());
  }
  // stbi_info_from_memory reads only the header. The side limit is tested before check_size so
  // that its refusal names the decoder's limit.
  if (width > static_cast<int>(kMaxSide) || height > static_cast<int>(kMaxSide)) {
    return refuse("Invalid JPEG: the image is larger than the decoder's limit of 20000 pixels a side");
  }
  if (width <= 0 && height <= 0) return refuse("Invalid JPEG");
  if (auto sized = check_size(static_cast<std::uint64_t>(std::max(width, 0)), static_cast<std::uint64_t>(std::max(height, 0)));
      !sized) {
    return std::unexpected(sized.error());
  }
  auto pixels = decode(bytes, wanted_channels, "Invalid JPEG");
  // The decode refusal is rebuilt with the "Invalid JPEG: " prefix, with stb's reason as its text.
  if (!pixels) return refuse("Invalid JPEG: " + pixels.error().cause);
  return pixels;
}

Result<Pixels> checked_gif(std::string_view bytes, int wanted_channels) {
  // A GIF's screen width and height sit little-endian at offsets 6 and 8, after the 6-byte
  // signature. Only that header size is checked before stb decodes.
  if (bytes.size() < 10) return refuse("the GIF image is truncated");
  const auto le16 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8);
  };
  if (auto sized = check_size(le16(6), le16(8)); !sized) return std::unexpected(sized.error());
  return decode(bytes, wanted_channels, "the GIF image could not be read");
}

// stb write callback that appends each chunk of encoded output to the std::string passed as
// context.
void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// Scales the picture so that its longer side is at most `side` pixels.
Pixels fit_within(const Pixels& source, std::uint32_t side) {
  // A picture already within `side` is copied rather than rescaled, so the caller may free the
  // source buffer afterwards.
  const int longer = std::max(source.width, source.height);
  if (longer <= static_cast<int>(side)) {
    Pixels copy;
    const std::size_t size = static_cast<std::size_t>(source.width) * source.height * source.channels;
    copy.data.reset(static_cast<unsigned char*>(std::malloc(size)));
    std::copy_n(source.data.get(), size, copy.data.get());
    copy.width = source.width;
    copy.height = source.height;
    copy.channels = source.channels;
    return copy;
  }
  // Both sides use one scale and are rounded, then clamped to 1..side: 4000×100 fitted into 1568
  // gives a scale of 0.392, so the result is 1568×39.
  const double scale = static_cast<double>(side) / longer;
  Pixels out;
  out.width = std::clamp(static_cast<int>(std::lround(source.width * scale)), 1, static_cast<int>(side));
  out.height = std::clamp(static_cast<int>(std::lround(source.height * scale)), 1, static_cast<int>(side));
  out.channels = source.channels;
  out.data.reset(static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(out.width) * out.height * out.channels)));
  stbir_resize_uint8(source.data.get(), source.width, source.height, 0, out.data.get(), out.width, out.height, 0,
                     source.channels);
  return out;
}

// RGB pixels, with any transparency laid over white.
std::vector<unsigned char> opaque_rgb(const Pixels& pixels) {
  const std::size_t count = static_cast<std::size_t>(pixels.width) * pixels.height;
  std::vector<unsigned char> rgb(count * 3);
  const unsigned char* in = pixels.data.get();
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* p = in + i * pixels.channels;
    unsigned char r, g, b, a = 255;
    if (pixels.channels >= 3) {
      r = p[0], g = p[1], b = p[2];
      if (pixels.channels == 4) a = p[3];
    } else {
      r = g = b = p[0];
      if (pixels.channels == 2) a = p[1];
    }
    // Blends over white with rounding: (c × a + 255 × (255 − a) + 127) / 255. With a = 128, black
    // 0 becomes (0 + 32385 + 127) / 255 = 127.
    const auto blend = [a](unsigned char c) { return static_cast<unsigned char>((c * a + 255 * (255 - a) + 127) / 255); };
    rgb[i * 3] = blend(r);
    rgb[i * 3 + 1] = blend(g);
    rgb[i * 3 + 2] = blend(b);
  }
  return rgb;
}

// Always writes three channels, so any alpha is flattened over white first.
Encoded encode_jpeg(const Pixels& pixels, int quality) {
  const auto rgb = opaque_rgb(pixels);
  Encoded out{"image/jpeg", static_cast<std::uint32_t>(pixels.width), static_cast<std::uint32_t>(pixels.height), {}};
  stbi_write_jpg_to_func(append_bytes, &out.data, pixels.width, pixels.height, 3, rgb.data(), quality);
  return out;
}

Encoded encode_png(const Pixels& pixels) {
  Encoded out{"image/png", static_cast<std::uint32_t>(pixels.width), static_cast<std::uint32_t>(pixels.height), {}};
  stbi_write_png_to_func(append_bytes, &out.data, pixels.width, pixels.height, pixels.channels, pixels.data.get(),
                         pixels.width * pixels.channels);
  return out;
}

// A JPEG copy within the model copy's target, lowering the quality when a busy picture needs it.
Encoded encode_jpeg_within(const Pixels& pixels, std::size_t limit) {
  // Tries qualities 85, 70, 55 and 40 in that order and keeps the first result that fits `limit`;
  // quality 40 is returned even when it is still too large.
  for (int quality : {85, 70, 55, 40}) {
    Encoded out = encode_jpeg(pixels, quality);
    if (out.data.size() <= limit || quality == 40) return out;
  }
  return {};
}

}  // namespace

std::string_view name(ImageKind kind) {
  switch (kind) {
    case ImageKind::png: return "png";
    case ImageKind::jpeg: return "jpeg";
    case ImageKind::webp: return "webp";
    case ImageKind::gif: return "gif";
  }
  return "png";
}

// Recognises the format by its leading bytes only: the PNG signature, the JPEG start-of-image
// marker followed by a marker byte, a RIFF container of WEBP form, and both GIF versions.
std::optional<ImageKind> sniff_image(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1A\n")) return ImageKind::png;
  if (bytes.starts_with("\xFF\xD8\xFF")) return ImageKind::jpeg;
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return ImageKind::webp;
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return ImageKind::gif;
  return std::nullopt;
}

// ISO base media files carry "ftyp" at offset 4 and their major brand at offset 8. Only that major
// brand is compared with the listed brands.
bool is_heic(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(4, 4) != "ftyp") return false;
  const std::string_view brand = bytes.substr(8, 4);
  for (std::string_view known : {"mif1", "msf1", "heic", "heix", "hevc", "hevx", "heim", "heis"}) {
    if (brand == known) return true;
  }
  return false;
}

// A full decode with the file's own channels proves that the pixel data reads; only the size goes
// into the report.
Result<void> inspect_png(std::string_view bytes, Report& report) {
  auto pixels = checked_png(bytes, 0);
  if (!pixels) return std::unexpected(pixels.error());
  report.width = static_cast<std::uint32_t>(pixels->width);
  report.height = static_cast<std::uint32_t>(pixels->height);
  return {};
}

Result<void> inspect_jpeg(std::string_view bytes, Report& report) {
  auto pixels = checked_jpeg(bytes, 0);
  if (!pixels) return std::unexpected(pixels.error());
  report.width = static_cast<std::uint32_t>(pixels->width);
  report.height = static_cast<std::uint32_t>(pixels->height);
  return {};
}

Result<PreparedImage> prepare_image(std::string_view bytes) {
  const auto kind = sniff_image(bytes);
  if (!kind) return refuse("the file is not a PNG, JPEG, GIF or WebP picture");
  if (*kind == ImageKind::webp) {
    return refuse("WebP pictures cannot be checked yet; save the picture as PNG or JPEG and attach it again");
  }
  // stb takes the length as an int, so larger inputs are refused before the cast.
  if (bytes.size() > 0x7FFFFFFF) return refuse("the image is too large");
  int channels = 0, width = 0, height = 0;
  // A header-only probe for the channel count: grey with alpha and RGBA ask for RGBA, and
  // everything else asks for RGB. When the probe fails, channels stays 0, RGB is asked for, and
  // the checked_* step reports the error.
  stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &width, &height,
                        &channels);
  const int wanted = (channels == 2 || channels == 4) ? 4 : 3;
  Result<Pixels> pixels = *kind == ImageKind::png    ? checked_png(bytes, wanted)
                          : *kind == ImageKind::jpeg ? checked_jpeg(bytes, wanted)
                                                     : checked_gif(bytes, wanted);
  if (!pixels) return std::unexpected(pixels.error());

  PreparedImage prepared;
  prepared.kind = *kind;
  prepared.width = static_cast<std::uint32_t>(pixels->width);
  prepared.height = static_cast<std::uint32_t>(pixels->height);
  // The model copy is scaled from the full decode, and the full buffer is freed straight after, so
  // only the smaller copy stays in memory while encoding.
  const Pixels model = fit_within(*pixels, kModelSide);
  pixels->data.reset();
  // PNG and GIF sources keep a lossless PNG unless it exceeds kModelCopyTarget, and then fall back
  // to JPEG, which drops alpha; JPEG sources go straight to JPEG.
  if (*kind != ImageKind::jpeg) {
    prepared.model = encode_png(model);
    if (prepared.model.data.size() > kModelCopyTarget) prepared.model = encode_jpeg_within(model, kModelCopyTarget);
  } else {
    prepared.model = encode_jpeg_within(model, kModelCopyTarget);
  }
  // The thumbnail is scaled from the model copy, not from the original.
  prepared.thumbnail = encode_jpeg(fit_within(model, kThumbnailSide), 80);
  // An empty output means stb's writer produced no bytes.
  if (prepared.model.data.empty() || prepared.thumbnail.data.empty()) return refuse("the image could not be prepared");
  return prepared;
}

// The reply is either {"refused":message} or {"prepared":{...}} with the kind, the size, and a
// model and a thumbnail object holding media_type, width, height and base64 data. encoded() writes
// its own leading comma, so it must run after the width and height are written.
std::string write_prepared_reply(const Result<PreparedImage>& prepared) {
  std::string out;
  if (!prepared) {
    out = "{\"refused\":";
    core::append_json_string(out, prepared.error().message);
    out += "}";
    return out;
  }
  const auto encoded = [&](const char* key, const Encoded& image) {
    out += ",\"";
    out += key;
    out += "\":{\"media_type\":";
    core::append_json_string(out, image.media_type);
    out += ",\"width\":" + std::to_string(image.width) + ",\"height\":" + std::to_string(image.height) + ",\"data\":\"";
    out += base64_encode(image.data);
    out += "\"}";
  };
  out = "{\"prepared\":{\"kind\":\"";
  out += name(prepared->kind);
  out += "\",\"width\":" + std::to_string(prepared->width) + ",\"height\":" + std::to_string(prepared->height);
  encoded("model", prepared->model);
  encoded("thumbnail", prepared->thumbnail);
  out += "}}";
  return out;
}

}  // namespace bramble::file_guard::images
