/*
 * Tests for image inspection and preparation. They check the size a PNG or JPEG header claims
 * before any decoding, decode whole pictures, sniff formats from leading bytes, and build a
 * bounded model copy plus a JPEG thumbnail. They also read back the JSON reply that carries a
 * prepared image. Fixture pictures are built in memory, and some are patched byte by byte so their
 * headers claim sizes their data cannot back. Refusals are compared as exact message strings.
 */
#include "bramble/file_guard/images.hpp"

#include <gtest/gtest.h>

#include "base64.hpp"
#include "bramble/file_guard/inspect.hpp"
#include "fixtures.hpp"

namespace {

using namespace bramble::file_guard;

// A PNG whose header claims the given size (its data is one empty IDAT).
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  // Offsets 16 and 20 hold the PNG header's width and height as big-endian 32-bit values. Each
  // pass writes one byte, most significant first, so a width of 30000 (0x7530) is written as 00 00
  // 75 30.
  std::string png = fixtures::png(2, 2);
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<char>((width >> (24 - 8 * i)) & 0xFF);
    png[20 + i] = static_cast<char>((height >> (24 - 8 * i)) & 0xFF);
  }
  return png;
}

std::string verdict(Kind kind, const std::string& bytes) {
  auto report = inspect(kind, bytes);
  // Collapses a result to one string, "accepted" or the refusal message, so a case table can hold
  // both outcomes.
  return report ? "accepted" : report.error().message;
}

TEST(ImageInspect, TestsTheSizeFromTheHeaderBeforeDecoding) {
  const struct {
    std::uint32_t width, height;
    const char* expected;
  } cases[] = {
      {30'000, 30'000, "the image is 30000\u00D730000 pixels, larger than Tidemark accepts"},
      {20'000, 2'501, "the image is 20000\u00D72501 pixels, larger than Tidemark accepts"},
      {20'001, 1, "the image is 20001\u00D71 pixels, larger than Tidemark accepts"},
      {0, 5, "the image has no pixels"},
      // Passes the size test, then fails to decode: the data is for 2×2 pixels.
      {20'000, 2'500, "Invalid PNG"},
  };
  // The cases bracket the bounds. A width of 20000 passes but 20001 does not. 20000×2500
  // (50,000,000 pixels) goes on to decoding, where 20000×2501 is refused. A zero side is reported
  // as having no pixels.
  for (const auto& c : cases) EXPECT_EQ(verdict(Kind::png, png_claiming(c.width, c.height)), c.expected) << c.width << "x" << c.height;
}

TEST(ImageInspect, DecodesWholePicturesAndReportsTheirSize) {
  auto png = inspect(Kind::png, fixtures::png(40, 30, 4));
  ASSERT_TRUE(png) << png.error().message;
  EXPECT_EQ(png->width, 40u);
  EXPECT_EQ(png->height, 30u);
  auto jpeg = inspect(Kind::jpeg, fixtures::jpeg(64, 48));
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  EXPECT_EQ(jpeg->width, 64u);
  const std::string png_bytes = fixtures::png(40, 30);
  // Half of a valid PNG keeps its header intact, so it passes the size check and fails in the
  // decoder.
  EXPECT_EQ(verdict(Kind::png, png_bytes.substr(0, png_bytes.size() / 2)), "Invalid PNG");
  std::string huge_jpeg = fixtures::jpeg(16, 16);
  const auto sof = huge_jpeg.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // Bytes 7 and 8 after the frame marker are overwritten with 30000, big-endian, over 16×16 data.
  // The expected result is a message with the decoder's "Invalid JPEG: " prefix.
  huge_jpeg[sof + 7] = static_cast<char>(30'000 >> 8);
  huge_jpeg[sof + 8] = static_cast<char>(30'000 & 0xFF);
  EXPECT_TRUE(verdict(Kind::jpeg, huge_jpeg).starts_with("Invalid JPEG: ")) << verdict(Kind::jpeg, huge_jpeg);
  // A start marker followed by junk fails with the same decoder prefix.
  EXPECT_TRUE(verdict(Kind::jpeg, "\xFF\xD8\xFF\xE0garbage").starts_with("Invalid JPEG: "));
}

TEST(ImageSniff, NamesFormatsWithoutReadingPastTheEnd) {
  EXPECT_EQ(images::sniff_image("\xFF\xD8\xFF"), images::ImageKind::jpeg);
  EXPECT_EQ(images::sniff_image("GIF89"), std::nullopt);
  EXPECT_EQ(images::sniff_image("RIFF\0\0\0\0WAVE"), std::nullopt);
  // Strings with zero bytes are built with an explicit length, so the bytes after the first zero
  // reach the sniffer.
  EXPECT_EQ(images::sniff_image(std::string("RIFF\0\0\0\0WEBP", 12)), images::ImageKind::webp);
  // The brand after ftyp decides: mif1 is counted as HEIC and isom is not.
  EXPECT_TRUE(images::is_heic(std::string("\0\0\0\x18" "ftypmif1", 12)));
  EXPECT_FALSE(images::is_heic(std::string("\0\0\0\x18" "ftypisom", 12)));
}

TEST(PrepareImage, MakesABoundedModelCopyAndAJpegThumbnail) {
  // A 3000×2000 JPEG is scaled so its long side is 1568: 2000 × 1568 / 3000 = 1045.3, expected as
  // 1045. The thumbnail's long side is 512.
  auto prepared = images::prepare_image(fixtures::jpeg(3000, 2000));
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(prepared->kind, images::ImageKind::jpeg);
  EXPECT_EQ(prepared->width, 3000u);
  EXPECT_EQ(prepared->model.media_type, "image/jpeg");
  EXPECT_EQ(prepared->model.width, 1568u);
  EXPECT_EQ(prepared->model.height, 1045u);
  EXPECT_EQ(prepared->thumbnail.media_type, "image/jpeg");
  EXPECT_EQ(std::max(prepared->thumbnail.width, prepared->thumbnail.height), 512u);
  EXPECT_LE(prepared->model.data.size(), images::kModelCopyTarget);

  // The reply round-trips through the reader the host uses.
  auto parsed = images::parse_prepared_reply(images::write_prepared_reply(prepared));
  ASSERT_TRUE(parsed) << parsed.error().describe();
  EXPECT_EQ(*parsed, *prepared);
}

TEST(PrepareImage, KeepsPngForSmallPicturesAndFallsBackToJpegWhenTooLarge) {
  auto small = images::prepare_image(fixtures::png(300, 200, 4));
  ASSERT_TRUE(small);
  // At 300×200 the picture is under the 1568 bound, so the model copy keeps PNG and its own width.
  // Only the thumbnail is JPEG.
  EXPECT_EQ(small->model.media_type, "image/png");
  EXPECT_EQ(small->model.width, 300u);
  EXPECT_EQ(small->thumbnail.media_type, "image/jpeg");
  // Noise does not compress: a 1568-pixel PNG copy would pass 3.3 MB.
  auto noisy = images::prepare_image(fixtures::png(2000, 2000, 4));
  ASSERT_TRUE(noisy);
  EXPECT_EQ(noisy->model.media_type, "image/jpeg");
  EXPECT_LE(noisy->model.data.size(), images::kModelCopyTarget);
  // WebP is recognised by the sniffer, but prepare_image refuses it with a message that asks for
  // PNG or JPEG.
  EXPECT_EQ(images::prepare_image(std::string("RIFF\0\0\0\0WEBPVP8 ", 16)).error().message,
            "WebP pictures cannot be checked yet; save the picture as PNG or JPEG and attach it again");
  // Preparation applies the same header size check that inspect does.
  EXPECT_EQ(images::prepare_image(png_claiming(30'000, 30'000)).error().message,
            "the image is 30000\u00D730000 pixels, larger than Tidemark accepts");
}

TEST(PreparedReply, RefusesAnswersThatDescribeAnotherImage) {
  const std::string jpeg = base64_encode(fixtures::jpeg(8, 8));
  // Builds a reply for an 8×8 picture whose model and thumbnail data are both JPEG bytes. Only the
  // model media type, the thumbnail width and the model data vary. The unknown "extra" key must
  // not stop a matching reply from being accepted.
  const auto reply = [&](const std::string& model_type, int thumb_width, const std::string& data) {
    return R"({"prepared":{"kind":"png","width":8,"height":8,"model":{"media_type":")" + model_type +
           R"(","width":8,"height":8,"data":")" + data + R"("},"thumbnail":{"media_type":"image/jpeg","width":)" +
           std::to_string(thumb_width) + R"(,"height":8,"data":")" + jpeg + R"("},"extra":1}})";
  };
  EXPECT_TRUE(images::parse_prepared_reply(reply("image/jpeg", 8, jpeg)));
  const struct {
    std::string output;
    const char* expected;
  } cases[] = {
      {reply("image/png", 8, jpeg), "the image check described a different image"},
      {reply("image/PNG", 8, jpeg), "the image check described a different image"},
      {reply("image/jpeg", 513, jpeg), "the image check described a different image"},
      {reply("image/jpeg", 8, "abc"), "the image check gave no readable answer"},
      {R"({"refused":"  too\nbig "})", "too big"},
      {R"({"refused":"a","refused":"b"})", "the image check gave no readable answer"},
      {std::string(images::kMaxPreparedReply + 1, ' '), "the image check produced too much output"},
  };
  // A reply is refused when its model type disagrees with the data (image/PNG as well as
  // image/png), when the thumbnail is 513 wide, past 512, when the data cannot be read, when a key
  // is repeated, or when the output is one byte over kMaxPreparedReply. A refused reason comes
  // back with its whitespace collapsed and trimmed.
  for (const auto& c : cases) EXPECT_EQ(images::parse_prepared_reply(c.output).error().message, c.expected) << c.output.substr(0, 80);
}

}  // namespace
