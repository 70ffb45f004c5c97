/*
 * Tests image resizing at three levels: the whole ResizePNG call from a source path to an output
 * file, the ResampleMitchell filter on images in memory, and the PNGImageToBytes encoder. The file
 * tests share a fixture whose temporary directory holds both the sources and the outputs. The
 * filter and encoder tests compute their RGBA input with Filled and compare single channels or
 * whole pixel buffers. A ResizePNG result carries an error and an image side by side, so a test
 * may find both set.
 */
#include "app/util/img/resize_png.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/util/fs.h"
#include "img_test_support.h"

namespace app::util::img {
namespace {

using test_support::Bytes;
using test_support::MakeBMP;
using test_support::MakeGIF;
using test_support::MakeJPEG;
using test_support::MakePNG;
using test_support::TempDir;
using test_support::WriteFile;

// Appends the rows top to bottom with four bytes per pixel and no padding between rows, which is
// the layout At relies on.
Image Filled(int width, int height, const std::function<std::array<std::uint8_t, 4>(int, int)>& f) {
  Image image{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto p = f(x, y);
      image.pixels.insert(image.pixels.end(), p.begin(), p.end());
    }
  }
  return image;
}

// Pixel (x, y) starts at byte (y * width + x) * 4, so (5, 2) in an image 128 wide is at 1044.
// Nothing checks the range, and the pointer is good only while the pixel vector is left alone.
const std::uint8_t* At(const Image& image, int x, int y) {
  return &image.pixels[(std::size_t(y) * image.width + x) * 4];
}

class ResizePNGTest : public ::testing::Test {
 protected:
  std::string Put(const std::string& name, const Bytes& bytes) {
    const std::string path = dir_.File(name);
    WriteFile(path, bytes);
    return path;
  }
  // Counts the direct entries of the directory; the empty braces become the end iterator.
  std::size_t FileCount() const {
    return std::distance(std::filesystem::directory_iterator(dir_.path()), {});
  }
  TempDir dir_;
};

TEST_F(ResizePNGTest, GrowsAndShrinksToExactlyTheSizeAsked) {
  const std::string in = Put("src.png", MakePNG(40, 30));
  // From a 40x30 source, 41x7 grows the width while shrinking the height and 3x200 does the
  // reverse, so the two axes must be scaled independently.
  for (const auto& [w, h] : {std::pair{80, 60}, {20, 15}, {1, 1}, {41, 7}, {3, 200}}) {
    // The name is the same in each round, so from the second size on the call must replace an
    // existing file.
    const std::string out = dir_.File("out.png");
    const ResizePNGResult r = ResizePNG(in, out, w, h);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.image.width, w);
    EXPECT_EQ(r.image.height, h);
    ASSERT_EQ(r.image.pixels.size(), std::size_t(w) * h * 4);
    // The file holds exactly the returned image.
    auto decoded = openImage(out);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    EXPECT_EQ(decoded->width, w);
    EXPECT_EQ(decoded->height, h);
    EXPECT_EQ(decoded->pixels, r.image.pixels);
  }
}

TEST_F(ResizePNGTest, EmptyOutputPathWritesNothing) {
  const std::string in = Put("src.png", MakePNG(64, 48));
  const ResizePNGResult r = ResizePNG(in, "", 32, 24);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.image.width, 32);
  EXPECT_EQ(r.image.height, 24);
  // The one file is the source itself.
  EXPECT_EQ(FileCount(), 1u);
}

TEST_F(ResizePNGTest, JpegAndGifSourcesAreAccepted) {
  const std::string jpg = Put("a.jpg", MakeJPEG(50, 40));
  const std::string gif =
      Put("a.gif", MakeGIF({.screen_width = 30, .screen_height = 20, .width = 30, .height = 20}));
  EXPECT_EQ(ResizePNG(jpg, "", 25, 20).image.width, 25);
  EXPECT_EQ(ResizePNG(gif, "", 60, 40).image.height, 40);
}

TEST_F(ResizePNGTest, FailuresCarryTheirCause) {
  const std::string bmp = Put("a.bmp", MakeBMP(10, 10));
  const std::string png = Put("a.png", MakePNG(10, 10));
  const std::string out = dir_.File("out.png");

  ResizePNGResult r = ResizePNG(bmp, out, 5, 5);
  EXPECT_EQ(r.err.Text(), "image: unknown format");
  r = ResizePNG(png, out, 0, 5);
  EXPECT_EQ(r.err.Text(), "resize: invalid size 0x5");
  // This is 4.9 billion pixels, more than a 32-bit count can hold.
  r = ResizePNG(png, out, 70000, 70000);
  EXPECT_EQ(r.err.Text(), "resize: invalid size 70000x70000");
  // The three refused calls above were all given this path, and none may leave a file behind.
  EXPECT_FALSE(std::filesystem::exists(out));

  // An unwritable output still gives the image.
  r = ResizePNG(png, dir_.File("no/dir/out.png"), 5, 5);
  // The directory no/dir is never created, so the write fails after the resize has succeeded.
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.image.width, 5);
  EXPECT_EQ(r.image.pixels.size(), 5u * 5 * 4);
}

// ---- the filter ----

TEST(ResampleMitchellTest, SolidColourStaysExact) {
  const Image solid = Filled(37, 23, [](int, int) {
    return std::array<std::uint8_t, 4>{10, 200, 99, 255};
  });
  for (const auto& [w, h] : {std::pair{18, 11}, {74, 46}, {5, 40}}) {
    auto out = ResampleMitchell(solid, w, h);
    ASSERT_TRUE(out.has_value());
    for (std::size_t i = 0; i < out->pixels.size(); i += 4) {
      // Colour may be off by one step from rounding, but an opaque source must stay exactly
      // opaque.
      ASSERT_NEAR(out->pixels[i], 10, 1);
      ASSERT_NEAR(out->pixels[i + 1], 200, 1);
      ASSERT_NEAR(out->pixels[i + 2], 99, 1);
      ASSERT_EQ(out->pixels[i + 3], 255);
    }
  }
}

// A ramp halved: output column x sits over source columns 2x and 2x+1.
TEST(ResampleMitchellTest, RampKeepsItsPlace) {
  // With 256 columns each x fits a byte exactly. Blue runs against red, so a shifted or mirrored
  // result shows in both channels.
  const Image ramp = Filled(256, 8, [](int x, int) {
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x), 0,
                                       static_cast<std::uint8_t>(255 - x), 255};
  });
  auto half = ResampleMitchell(ramp, 128, 4);
  ASSERT_TRUE(half.has_value());
  // The columns next to the border are left out, because there the filter reaches past the image
  // and the ramp no longer averages evenly.
  for (int x = 2; x < 126; ++x) {
    // Column 10 covers source columns 20 and 21, so red is near 20.5 and blue near 234.5.
    ASSERT_NEAR(At(*half, x, 2)[0], 2 * x + 0.5, 1) << x;
    ASSERT_NEAR(At(*half, x, 2)[2], 254.5 - 2 * x, 1) << x;
  }
  auto twice = ResampleMitchell(ramp, 512, 16);
  ASSERT_TRUE(twice.has_value());
  // Pixel centres are mapped, not corners: output column 101 sits at 101.5 / 2 - 0.5 = 50.25 in
  // the source.
  for (int x = 4; x < 508; ++x) ASSERT_NEAR(At(*twice, x, 8)[0], (x + 0.5) / 2 - 0.5, 1) << x;
}

// Colour under fully transparent pixels does not bleed into opaque neighbours.
TEST(ResampleMitchellTest, TransparentColourDoesNotBleed) {
  const Image half = Filled(32, 32, [](int x, int) {
    return x < 16 ? std::array<std::uint8_t, 4>{255, 0, 0, 0}
                  : std::array<std::uint8_t, 4>{0, 0, 255, 255};
  });
  auto out = ResampleMitchell(half, 16, 16);
  ASSERT_TRUE(out.has_value());
  // The edge at source column 16 falls on output column 8, so the loop starts one column before it
  // to include pixels mixed from both halves.
  for (int x = 7; x < 16; ++x) {
    const std::uint8_t* p = At(*out, x, 8);
    // At alpha 0 the colour is invisible, so its value is not held to anything.
    if (p[3] == 0) continue;
    EXPECT_LE(p[0], 1) << x;
    EXPECT_GE(p[2], 254) << x;
  }
  EXPECT_EQ(At(*out, 2, 8)[3], 0);
  EXPECT_EQ(At(*out, 13, 8)[3], 255);
}

TEST(PNGImageToBytesTest, RoundTripsExactly) {
  const Image image = Filled(19, 7, [](int x, int y) {
    // Alpha is x * y, which is 0 along the first row and column and at most 108. Colours under
    // zero alpha must therefore survive the round trip too.
    return std::array<std::uint8_t, 4>{
        static_cast<std::uint8_t>(x * 13), static_cast<std::uint8_t>(y * 31),
        static_cast<std::uint8_t>(x ^ y), static_cast<std::uint8_t>(x * y)};
  });
  auto png = PNGImageToBytes(image);
  ASSERT_TRUE(png.has_value()) << png.error().Text();
  auto back = DecodeImage(*png);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->width, 19);
  EXPECT_EQ(back->height, 7);
  EXPECT_EQ(back->pixels, image.pixels);

  // Colour type in IHDR (byte 25): RGBA with transparency, RGB when every pixel is opaque.
  EXPECT_EQ((*png)[25], 6);
  Image opaque = image;
  for (std::size_t i = 3; i < opaque.pixels.size(); i += 4) opaque.pixels[i] = 255;
  auto rgb = PNGImageToBytes(opaque);
  ASSERT_TRUE(rgb.has_value());
  EXPECT_EQ((*rgb)[25], 2);
  back = DecodeImage(*rgb);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->pixels, opaque.pixels);

  // A 4x4 image needs 64 bytes, so ten must be refused rather than read past.
  const Image broken{4, 4, std::vector<std::uint8_t>(10)};
  EXPECT_FALSE(PNGImageToBytes(broken).has_value());
  EXPECT_FALSE(PNGImageToBytes(Image{}).has_value());
}

}  // namespace
}  // namespace app::util::img
