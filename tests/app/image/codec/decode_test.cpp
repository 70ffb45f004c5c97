/*
 * Builds small PNG, JPEG and GIF images in memory, writes them to a temporary folder and checks
 * that the decoder's routes agree: dimensions only, whole image, and row by row, from a path or
 * from bytes. Pixels are compared with the formulas the images were generated from, exactly for
 * PNG and GIF and within a tolerance for JPEG. The whole decode from a file serves as the
 * reference for the others. Damaged, unknown and oversized inputs must fail with the same error
 * text by whichever route they are read.
 */
#include "app/image/codec/decode.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/img_test_support.h"

namespace app::image::codec {
namespace {

using test_support::Bytes;
using test_support::GifFrame;
using test_support::MakeChunk;
using test_support::MakeGIF;
using test_support::MakeJPEG;
using test_support::MakePNG;
using test_support::TempDir;
using test_support::WriteFile;
using namespace std::string_view_literals;

// Pixels are tightly packed RGBA, four bytes each, top row first: in an image 19 wide, (2, 1)
// starts at byte (1 * 19 + 2) * 4 = 84. The cast makes the whole product std::size_t, so it cannot
// overflow int. Coordinates are not checked, so callers must stay inside the image.
std::array<std::uint8_t, 4> PixelAt(const Image& image, int x, int y) {
  const std::size_t at = (std::size_t(y) * image.width + x) * 4;
  return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

// Keeps what a decoder hands over row by row, and notices calls out of order.
class CollectRows final : public RowSink {
 public:
  // Counts calls instead of resetting the pixels, so a decoder that starts over shows up both in
  // the count and as surplus rows. One collector therefore serves a single decode.
  void Begin(int width, int height) override {
    ++begins;
    image.width = width;
    image.height = height;
  }
  // The row's length is not passed, so it comes from the width given to Begin. The bytes are
  // copied here, so the decoder may reuse its row buffer afterwards. The flag is also raised by a
  // row that follows a second Begin, as the test is for exactly one.
  void Row(const std::uint8_t* rgba) override {
    if (begins != 1) rows_before_begin = true;
    image.pixels.insert(image.pixels.end(), rgba, rgba + std::size_t(image.width) * 4);
  }
  int begins = 0;
  bool rows_before_begin = false;
  Image image;
};

// GoogleTest makes a new fixture for each test, so files put in the folder by one test are not
// seen by the next.
class ImageOpenTest : public testing::Test {
 protected:
  TempDir dir_;
};

// The format is taken from the bytes, not the file name: a PNG named .jpg must still open. In the
// frame that overhangs its screen, the width is 5 + 10 = 15 and the height 6 + 8 = 14, both larger
// than the 10 x 10 screen.
TEST_F(ImageOpenTest, GetDimensionsOfEachFormat) {
  const struct {
    const char* name;
    Bytes bytes;
    int width;
    int height;
  } cases[] = {
      {"640x480.png", MakePNG(640, 480), 640, 480},
      {"interlaced.png", MakePNG(33, 17, /*interlaced=*/true), 33, 17},
      {"97x61.jpg", MakeJPEG(97, 61), 97, 61},
      {"1x1.jpg", MakeJPEG(1, 1), 1, 1},
      {"40x30.gif", MakeGIF({.screen_width = 40, .screen_height = 30, .width = 40, .height = 30}),
       40, 30},
      // The frame reaches past the logical screen: the bounds grow to hold it.
      {"frame-past-screen.gif",
       MakeGIF({.screen_width = 10,
                .screen_height = 10,
                .left = 5,
                .top = 6,
                .width = 10,
                .height = 8}),
       15, 14},
      {"png-named.jpg", MakePNG(7, 5), 7, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Put(c.name, c.bytes);
    const auto dims = GetDimensions(path);
    ASSERT_TRUE(dims.has_value()) << dims.error().Text();
    EXPECT_EQ(dims->width, c.width);
    EXPECT_EQ(dims->height, c.height);
    const auto image = openImage(path);
    ASSERT_TRUE(image.has_value()) << image.error().Text();
    EXPECT_EQ(image->width, c.width);
    EXPECT_EQ(image->height, c.height);
    // Catches padding at row ends or a missing alpha channel, which correct width and height alone
    // would not reveal.
    EXPECT_EQ(image->pixels.size(), std::size_t(c.width) * c.height * 4);
  }
}

// PNG is lossless, so the comparison needs no tolerance. Interlaced files store the pixels in
// several passes, and a wrongly merged pass would put them in the wrong place.
TEST_F(ImageOpenTest, PNGDecodesToExactRGBAAlsoWhenInterlaced) {
  for (const bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "progressive rows");
    const auto image = openImage(dir_.Put("p.png", MakePNG(19, 11, interlaced)));
    ASSERT_TRUE(image.has_value()) << image.error().Text();
    for (int y = 0; y < 11; ++y) {
      for (int x = 0; x < 19; ++x) {
        ASSERT_EQ(PixelAt(*image, x, y), test_support::TestPixel(x, y)) << x << "," << y;
      }
    }
  }
}

// Row by row, from a file (a PNG streamed from it) or from memory, every format gives exactly
// the whole decode's pixels, once each and top to bottom.
TEST_F(ImageOpenTest, RowsAreTheWholeDecodeInOrder) {
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"rows.png", MakePNG(23, 17)},
      {"interlaced.png", MakePNG(23, 17, /*interlaced=*/true)},
      {"one-row.png", MakePNG(31, 1)},
      {"a.jpg", MakeJPEG(29, 13)},
      {"a.gif",
       MakeGIF(
           {.screen_width = 12, .screen_height = 9, .left = 3, .top = 2, .width = 5, .height = 4})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Put(c.name, c.bytes);
    const auto whole = openImage(path);
    ASSERT_TRUE(whole.has_value()) << whole.error().Text();
    // Ties decoding from memory to decoding from the file first, so that one reference is enough
    // for both row collectors below.
    ASSERT_EQ(DecodeImage(c.bytes)->pixels, whole->pixels);

    // Each route gets a fresh collector, because counts and pixels accumulate.
    CollectRows from_file;
    const auto dims = openImageRows(path, from_file);
    ASSERT_TRUE(dims.has_value()) << dims.error().Text();
    EXPECT_EQ(dims->width, whole->width);
    EXPECT_EQ(dims->height, whole->height);
    CollectRows from_memory;
    ASSERT_TRUE(DecodeImageRows(c.bytes, from_memory).has_value());
    for (const CollectRows* rows : {&from_file, &from_memory}) {
      EXPECT_EQ(rows->begins, 1);
      EXPECT_FALSE(rows->rows_before_begin);
      EXPECT_EQ(rows->image.width, whole->width);
      EXPECT_EQ(rows->image.height, whole->height);
      // Equality of the whole buffer covers order and number at once: a repeated, skipped or
      // swapped row changes its length or content.
      EXPECT_EQ(rows->image.pixels, whole->pixels);
    }
  }
}

// JPEG is lossy, so colour is judged by the average error over the image, while alpha, which JPEG
// does not store, must be exactly 255 everywhere.
TEST_F(ImageOpenTest, JPEGDecodesToOpaqueRGBCloseToTheSource) {
  const auto image = openImage(dir_.Put("j.jpg", MakeJPEG(16, 16)));
  ASSERT_TRUE(image.has_value()) << image.error().Text();
  long total_error = 0;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      const auto got = PixelAt(*image, x, y);
      const auto want = test_support::TestPixel(x, y);
      for (int c = 0; c < 3; ++c) total_error += std::abs(got[c] - want[c]);
      EXPECT_EQ(got[3], 255);
    }
  }
  // The sum covers 16 * 16 * 3 = 768 samples and the division drops the remainder, so a total of
  // up to 4607 passes and 4608 fails.
  EXPECT_LT(total_error / (16 * 16 * 3), 6) << "mean error per channel";
}

TEST_F(ImageOpenTest, CMYKJPEGComesOutAsRGB) {
  // Adobe-style inverted CMYK, as TurboJPEG writes it: (255,0,0,255) is red,
  // (255,255,255,128) a mid grey.
  const int w = 8;
  const int h = 8;
  Bytes cmyk;
  for (int i = 0; i < w * h; ++i) {
    // The first 32 of the 64 pixels fill rows 0 to 3 with red, the rest fill rows 4 to 7 with
    // grey.
    if (i < w * h / 2) {
      cmyk.insert(cmyk.end(), {255, 0, 0, 255});
    } else {
      cmyk.insert(cmyk.end(), {255, 255, 255, 128});
    }
  }
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), &tjDestroy);
  // A null pointer with size 0 lets TurboJPEG allocate the output itself, which is why it must be
  // released with tjFree and not with free or delete.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Pitch 0 means rows without padding. Quality 100 and no chroma subsampling keep the loss small
  // enough for the tolerance of 4 used below.
  ASSERT_EQ(tjCompress2(tj.get(), cmyk.data(), w, 0, h, TJPF_CMYK, &out, &size, TJSAMP_444, 100, 0),
            0)
      << tjGetErrorStr2(tj.get());
  const Bytes jpeg(out, out + size);
  tjFree(out);

  const auto image = openImage(dir_.Put("cmyk.jpg", jpeg));
  ASSERT_TRUE(image.has_value()) << image.error().Text();
  // The samples come from rows 1 and 6, away from the colour change between rows 3 and 4. With
  // inverted values each channel is ink * K / 255, so red is 255 * 255 / 255 = 255 and grey is 255
  // * 128 / 255 = 128.
  const auto red = PixelAt(*image, 3, 1);
  const auto grey = PixelAt(*image, 3, 6);
  EXPECT_NEAR(red[0], 255, 4);
  EXPECT_NEAR(red[1], 0, 4);
  EXPECT_NEAR(red[2], 0, 4);
  EXPECT_EQ(red[3], 255);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(grey[c], 128, 4);
  EXPECT_EQ(grey[3], 255);
}

// The image has the size of the logical screen even where the frame covers only part of it. The
// interlaced case is 19 rows high, not a multiple of 8, so its passes hold unequal numbers of
// rows: 3, 2, 5 and 9.
TEST_F(ImageOpenTest, GIFGivesTheFirstFrameOnItsScreen) {
  const struct {
    const char* name;
    GifFrame frame;
  } cases[] = {
      {"full screen", {.screen_width = 12, .screen_height = 9, .width = 12, .height = 9}},
      {"interlaced",
       {.screen_width = 12, .screen_height = 19, .width = 12, .height = 19, .interlaced = true}},
      {"offset frame",
       {.screen_width = 12, .screen_height = 9, .left = 3, .top = 2, .width = 5, .height = 4}},
      {"transparent index",
       {.screen_width = 6, .screen_height = 6, .width = 6, .height = 6, .transparent = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GifFrame& f = c.frame;
    const auto image = openImage(dir_.Put("g.gif", MakeGIF(f)));
    ASSERT_TRUE(image.has_value()) << image.error().Text();
    ASSERT_EQ(image->width, f.screen_width);
    ASSERT_EQ(image->height, f.screen_height);
    for (int y = 0; y < f.screen_height; ++y) {
      for (int x = 0; x < f.screen_width; ++x) {
        const bool inside =
            x >= f.left && x < f.left + f.width && y >= f.top && y < f.top + f.height;
        std::array<std::uint8_t, 4> want{0, 0, 0, 0};  // transparent outside the frame
        if (inside) {
          // The pattern is counted from the frame's own corner: with the frame at (3, 2), screen
          // pixel (4, 2) is frame pixel (1, 0).
          const int index = test_support::GifIndex(x - f.left, y - f.top);
          // A pixel with the transparent index keeps all four bytes at zero, the same as one
          // outside the frame; its palette colour must not show through.
          if (index != f.transparent) {
            const auto rgb = test_support::GifColour(index);
            want = {rgb[0], rgb[1], rgb[2], 255};
          }
        }
        ASSERT_EQ(PixelAt(*image, x, y), want) << x << "," << y;
      }
    }
  }
}

TEST_F(ImageOpenTest, JPEGWithAHarmlessWarningStillDecodes) {
  Bytes jpeg = MakeJPEG(24, 24);
  // Two stray bytes after the APP0 segment: "extraneous bytes before marker", a warning.
  ASSERT_EQ(jpeg[2], 0xFF);
  ASSERT_EQ(jpeg[3], 0xE0);
  // The segment's length is big-endian and counts its own two bytes but not the marker, so the
  // next marker starts at 4 plus the length: a length of 16 gives offset 20.
  const std::size_t after_app0 = 4 + ((std::size_t{jpeg[4]} << 8) | jpeg[5]);
  // Neither byte is 0xFF, so they cannot be taken for the start of a marker.
  jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(after_app0), {0x12, 0x34});
  const std::string path = dir_.Put("stray.jpg", jpeg);
  const auto image = openImage(path);
  ASSERT_TRUE(image.has_value()) << image.error().Text();
  EXPECT_EQ(image->width, 24);
  const auto dims = GetDimensions(path);
  ASSERT_TRUE(dims.has_value()) << dims.error().Text();
  EXPECT_EQ(dims->height, 24);
}

// Truncated, corrupt, unsupported and oversized inputs: openImage and GetDimensions fail alike.
TEST_F(ImageOpenTest, BrokenOrUnsupportedFilesFailTheSameInBothCalls) {
  const Bytes png = MakePNG(64, 64);
  const Bytes jpeg = MakeJPEG(64, 64);
  const Bytes gif = MakeGIF({.screen_width = 64, .screen_height = 64, .width = 64, .height = 64});

  // IHDR of 100000 x 100000 with a tiny IDAT: refused from the header.
  Bytes png_bomb(png.begin(), png.begin() + 8);
  // Width and height are four big-endian bytes each: 0x000186A0 is 100000. At four bytes a pixel
  // the decoded image would need 40 GB, so the refusal has to come before the pixels are
  // allocated.
  Bytes ihdr = {0, 1, 0x86, 0xA0, 0, 1, 0x86, 0xA0, 8, 6, 0, 0, 0};
  for (const Bytes& chunk :
       {MakeChunk("IHDR", ihdr), MakeChunk("IDAT", Bytes{0x78, 0x9C, 0x03, 0, 0, 0, 0, 1}),
        MakeChunk("IEND", Bytes{})}) {
    png_bomb.insert(png_bomb.end(), chunk.begin(), chunk.end());
  }
  // SOF0 of a real JPEG patched to 65000 x 65000.
  Bytes jpeg_bomb = jpeg;
  // Starts after the two-byte start marker. The bound i + 9 < size keeps the highest byte written,
  // i + 8, inside the buffer.
  for (std::size_t i = 2; i + 9 < jpeg_bomb.size(); ++i) {
    if (jpeg_bomb[i] == 0xFF && jpeg_bomb[i + 1] == 0xC0) {
      // After the marker come two bytes of length and one of precision, so height is at i + 5 and
      // i + 6 and width at i + 7 and i + 8. 0xFDE8 is 65000.
      jpeg_bomb[i + 5] = jpeg_bomb[i + 7] = 0xFD;
      jpeg_bomb[i + 6] = jpeg_bomb[i + 8] = 0xE8;
      break;
    }
  }
  // A 65535 x 65535 logical screen around a 1 x 1 frame.
  const Bytes gif_bomb = MakeGIF({.screen_width = 65535,
                                  .screen_height = 65535,
                                  .width = 1,
                                  .height = 1,
                                  .second_frame = false});
  // Header and trailer, no image.
  Bytes gif_empty(gif.begin(), gif.begin() + 6 + 7 + 12);
  gif_empty.push_back(0x3B);

  const struct {
    const char* name;
    Bytes bytes;
    // Only the start of the text is compared, so a case can leave out details such as the decoding
    // library's own wording.
    std::string error_prefix;
  } cases[] = {
      {"png cut in IDAT", Bytes(png.begin(), png.begin() + png.size() / 2), "png: "},
      {"png signature and IHDR only", Bytes(png.begin(), png.begin() + 33), "png: "},
      {"jpeg cut in the scan", Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() * 6 / 10), "jpeg: "},
      {"jpeg headers only", Bytes(jpeg.begin(), jpeg.begin() + 20), "jpeg: "},
      {"gif cut in the first frame", Bytes(gif.begin(), gif.begin() + 40), "gif: "},
      {"gif without image", gif_empty, "gif: no image"},
      {"png bomb", png_bomb, "png: image too large (100000x100000 pixels"},
      {"jpeg bomb", jpeg_bomb, "jpeg: image too large (65000x65000 pixels"},
      {"gif bomb", gif_bomb, "gif: image too large (65535x65535 pixels"},
      {"bmp", test_support::MakeBMP(4, 4), "image: unknown format"},
      {"webp", test_support::ToBytes("RIFF\x24\0\0\0WEBPVP8 "sv), "image: unknown format"},
      {"empty", {}, "image: unknown format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name has no extension, so nothing but the content can decide the format.
    const std::string path = dir_.Put("broken", c.bytes);
    const auto image = openImage(path);
    ASSERT_FALSE(image.has_value());
    EXPECT_TRUE(image.error().Text().starts_with(c.error_prefix)) << image.error().Text();
    // Dimensions fail even for a PNG cut in its pixel data, whose header is intact. GetDimensions
    // thus may not answer from the header alone, and a file it accepts is not one that openImage
    // then rejects for such damage.
    const auto dims = GetDimensions(path);
    ASSERT_FALSE(dims.has_value());
    EXPECT_EQ(dims.error().Text(), image.error().Text());
    // What the collector received is not checked: a decoder may have delivered rows before it
    // reached the damage, so a caller must go by the returned error and not by the rows.
    CollectRows rows;
    const auto streamed = openImageRows(path, rows);
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error().Text(), image.error().Text());
    // From memory the same failure (a PNG is read from the file by its decoder, not from bytes).
    const auto in_memory = DecodeImage(c.bytes);
    ASSERT_FALSE(in_memory.has_value());
    EXPECT_EQ(in_memory.error().Text(), image.error().Text());
    CollectRows memory_rows;
    const auto memory_streamed = DecodeImageRows(c.bytes, memory_rows);
    ASSERT_FALSE(memory_streamed.has_value());
    EXPECT_EQ(memory_streamed.error().Text(), image.error().Text());
  }
}

// The open failure carries the path and no format prefix, since no decoder has been chosen yet.
TEST_F(ImageOpenTest, MissingFileIsTheOpenError) {
  const std::string path = dir_.File("missing.png");
  const auto image = openImage(path);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().Text(), "open " + path + ": no such file or directory");
  const auto dims = GetDimensions(path);
  ASSERT_FALSE(dims.has_value());
  EXPECT_EQ(dims.error().Text(), image.error().Text());
}

}  // namespace
}  // namespace app::image::codec
