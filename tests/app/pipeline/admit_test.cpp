// Whether a run may start: the source's content, the request's pixel size, and for AVIF a GIF of
// one frame, refused in that order and before anything is made.
#include "app/pipeline/admit.h"

#include <gtest/gtest.h>

#include "app/pipeline/errors.h"
#include "app/web/compress_choices.h"
#include "support/img_test_support.h"

namespace app::pipeline {
namespace {

using namespace test_support;
using image::codec::ImageFormat;

// Drives one table of requests through Admit, each built as CompressOptions and parsed first. Rows
// that break two rules at once pin the order of the checks: the error that comes back shows which
// check ran first.
TEST(AdmitTest, ContentThenPixelSizeThenAnimatedGifForAvif) {
  TempDir dir;
  const std::string jpg = dir.Put("photo.jpg", MakeJPEG(4, 4));
  // The name says JPEG but the bytes are PNG, and the table expects kPng, so the format must come
  // from the content.
  const std::string png_named_jpg = dir.Put("really-a-png.jpg", MakePNG(4, 4));
  const std::string bmp = dir.Put("a.bmp", MakeBMP(2, 2));
  const std::string text = dir.Put("notes.gif", ToBytes("just text"));
  const std::string still = dir.Put(
      "still.gif",
      MakeGIF(
          {.screen_width = 4, .screen_height = 4, .width = 4, .height = 4, .second_frame = false}));
  const std::string animated = dir.Put(
      "animated.gif", MakeGIF({.screen_width = 4, .screen_height = 4, .width = 4, .height = 4}));
  // Only the path is built here; nothing is written to it, so opening it fails.
  const std::string missing = dir.File("missing.png");
  // The text quotes the requested width and height, so it has to change together with the 70000
  // and 2 in the rows below.
  const std::string too_large = "target size 70000x2 is too large";
  const struct {
    std::string path, format;
    std::uint64_t width, height;
    std::optional<ImageFormat> admitted;
    std::string error;  // when not admitted ("" for the fixed FORMAT_NOT_SUPPORTED)
  } cases[] = {
      {jpg, "", 0, 0, ImageFormat::kJpeg, ""},
      {png_named_jpg, "avif", 0, 0, ImageFormat::kPng, ""},
      {still, "avif", 0, 0, ImageFormat::kGif, ""},
      {animated, "", 0, 0, ImageFormat::kGif, ""},
      {animated, "webp_lossy", 0, 0, ImageFormat::kGif, ""},
      {animated, "avif", 0, 0, std::nullopt, ""},
      {bmp, "", 0, 0, std::nullopt, ""},
      {text, "avif", 0, 0, std::nullopt, ""},
      {jpg, "", 70000, 2, std::nullopt, too_large},
      // The content is judged first, the pixel size before the frames.
      {bmp, "", 70000, 2, std::nullopt, ""},
      {animated, "avif", 70000, 2, std::nullopt, too_large},
      {missing, "", 70000, 2, std::nullopt, "open " + missing + ": no such file or directory"},
  };
  LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " format=" + c.format + " " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    CompressOptions options;
    options.set_format(c.format);
    options.set_targetwidth(c.width);
    options.set_targetheight(c.height);
    // Parsing must accept each row, 70000x2 included, so that the refusal being tested comes from
    // Admit.
    auto admitted = Admit(c.path, web::ParseCompressOptions(options).value());
    // An admitted row is checked by format alone. A refused row with an empty error must equal
    // errorFormatNotSupported, and the others are compared by text.
    if (c.admitted) {
      // ASSERT leaves the test on failure, which keeps the dereference below from reading a result
      // that holds an error.
      ASSERT_TRUE(admitted.has_value()) << admitted.error().Text();
      EXPECT_EQ(*admitted, *c.admitted);
    } else if (c.error.empty()) {
      ASSERT_FALSE(admitted.has_value());
      EXPECT_EQ(admitted.error(), errorFormatNotSupported);
    } else {
      ASSERT_FALSE(admitted.has_value());
      EXPECT_EQ(admitted.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace app::pipeline
