#include "app/image/codec/resize_png.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/base/fs.h"
#include "app/image/codec/png_encode.h"
#include "app/image/codec/resample.h"
#include "support/img_test_support.h"

namespace app::image::codec {
namespace {

using test_support::Bytes;
using test_support::MakeBMP;
using test_support::MakeGIF;
using test_support::MakeJPEG;
using test_support::MakePNG;
using test_support::TempDir;
using test_support::WriteFile;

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

const std::uint8_t* At(const Image& image, int x, int y) {
  return &image.pixels[(std::size_t(y) * image.width + x) * 4];
}

class ResizePNGTest : public ::testing::Test {
 protected:
  std::size_t FileCount() const {
    return std::distance(std::filesystem::directory_iterator(dir_.path()), {});
  }
  TempDir dir_;
};

TEST_F(ResizePNGTest, GrowsAndShrinksToExactlyTheSizeAsked) {
  const std::string in = dir_.Put("src.png", MakePNG(40, 30));
  for (const auto& [w, h] : {std::pair{80, 60}, {20, 15}, {1, 1}, {41, 7}, {3, 200}}) {
    const std::string out = dir_.File("out.png");
    const auto r = ResizePNG(in, out, w, h);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->width, w);
    EXPECT_EQ(r->height, h);
    ASSERT_EQ(r->pixels.size(), std::size_t(w) * h * 4);
    // The file holds exactly the returned image.
    auto decoded = openImage(out);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
    EXPECT_EQ(decoded->width, w);
    EXPECT_EQ(decoded->height, h);
    EXPECT_EQ(decoded->pixels, r->pixels);
  }
}

TEST_F(ResizePNGTest, EmptyOutputPathWritesNothing) {
  const std::string in = dir_.Put("src.png", MakePNG(64, 48));
  const auto r = ResizePNG(in, "", 32, 24);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->width, 32);
  EXPECT_EQ(r->height, 24);
  EXPECT_EQ(FileCount(), 1u);
}

TEST_F(ResizePNGTest, JpegAndGifSourcesAreAccepted) {
  const std::string jpg = dir_.Put("a.jpg", MakeJPEG(50, 40));
  const std::string gif = dir_.Put(
      "a.gif", MakeGIF({.screen_width = 30, .screen_height = 20, .width = 30, .height = 20}));
  EXPECT_EQ(ResizePNG(jpg, "", 25, 20).value().width, 25);
  EXPECT_EQ(ResizePNG(gif, "", 60, 40).value().height, 40);
}

TEST_F(ResizePNGTest, FailuresCarryTheirCause) {
  const std::string bmp = dir_.Put("a.bmp", MakeBMP(10, 10));
  const std::string png = dir_.Put("a.png", MakePNG(10, 10));
  const std::string out = dir_.File("out.png");

  auto r = ResizePNG(bmp, out, 5, 5);
  EXPECT_EQ(r.error().Text(), "image: unknown format");
  r = ResizePNG(png, out, 0, 5);
  EXPECT_EQ(r.error().Text(), "resize: invalid size 0x5");
  r = ResizePNG(png, out, 70000, 70000);
  EXPECT_EQ(r.error().Text(), "resize: invalid size 70000x70000");
  // Few pixels, but one side's filter tables would be gigabytes.
  r = ResizePNG(png, out, 268435456, 1);
  EXPECT_EQ(r.error().Text(), "resize: invalid size 268435456x1");
  EXPECT_FALSE(std::filesystem::exists(out));

  // An unwritable output is the write's error.
  r = ResizePNG(png, dir_.File("no/dir/out.png"), 5, 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("open ")) << r.error().Text();
}

TEST(CheckResizeTargetTest, RefusesSidesAndPixelCountsPastTheLimits) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  const struct {
    std::uint64_t width, height;
    bool refused;
  } cases[] = {
      {0, 0, false},          // no resize asked for
      {268435456, 0, false},  // one side 0: no resize either
      {640, 480, false},      //
      {65535, 4096, false},   // the longest side, within the pixel count
      {16384, 16384, false},  // exactly kMaxImagePixels
      {65536, 1, true},       // a side past kMaxResizeSide
      {1, 268435456, true},   //
      {268435456, 1, true},   //
      {16384, 16385, true},   // one pixel row too many
      {20000, 20000, true},   //
      {65536, 65536, true},   //
      {kMax, kMax, true},     // the product would overflow
      {4294967296, 4294967296, true},
  };
  for (const auto& c : cases) {
    const Error error = CheckResizeTarget(c.width, c.height);
    EXPECT_EQ(error.Text(),
              c.refused ? fmt::format("target size {}x{} is too large", c.width, c.height) : "")
        << c.width << "x" << c.height;
  }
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
      ASSERT_NEAR(out->pixels[i], 10, 1);
      ASSERT_NEAR(out->pixels[i + 1], 200, 1);
      ASSERT_NEAR(out->pixels[i + 2], 99, 1);
      ASSERT_EQ(out->pixels[i + 3], 255);
    }
  }
}

// A ramp halved: output column x sits over source columns 2x and 2x+1.
TEST(ResampleMitchellTest, RampKeepsItsPlace) {
  const Image ramp = Filled(256, 8, [](int x, int) {
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(x), 0,
                                       static_cast<std::uint8_t>(255 - x), 255};
  });
  auto half = ResampleMitchell(ramp, 128, 4);
  ASSERT_TRUE(half.has_value());
  for (int x = 2; x < 126; ++x) {
    ASSERT_NEAR(At(*half, x, 2)[0], 2 * x + 0.5, 1) << x;
    ASSERT_NEAR(At(*half, x, 2)[2], 254.5 - 2 * x, 1) << x;
  }
  auto twice = ResampleMitchell(ramp, 512, 16);
  ASSERT_TRUE(twice.has_value());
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
  for (int x = 7; x < 16; ++x) {
    const std::uint8_t* p = At(*out, x, 8);
    if (p[3] == 0) continue;
    EXPECT_LE(p[0], 1) << x;
    EXPECT_GE(p[2], 254) << x;
  }
  EXPECT_EQ(At(*out, 2, 8)[3], 0);
  EXPECT_EQ(At(*out, 13, 8)[3], 255);
}

// The filter written out directly from its definition, in double precision: output pixel (i, j)
// is the weighted mean of the source pixels around its centre ((i + 0.5) / scale_x, (j + 0.5) /
// scale_y), weights Mitchell(distance) along each axis with the distance measured in output
// pixels when shrinking, positions past the edges taking the edge pixel, colours weighted by
// alpha. Where every pixel under the filter is transparent the colours are their plain mean.
// Result: unrounded RGBA on the 0..255 scale.
std::vector<double> ReferenceMitchell(const Image& src, int width, int height) {
  const auto mitchell = [](double x) {
    x = std::fabs(x);
    if (x < 1) return (7 * x * x * x - 12 * x * x + 16.0 / 3) / 6;
    if (x < 2) return (-7.0 / 3 * x * x * x + 12 * x * x - 20 * x + 32.0 / 3) / 6;
    return 0.0;
  };
  // Source index -> weight for output index `out` along an axis.
  const auto weights = [&](int in_size, int out_size, int out) {
    const double scale = double(out_size) / in_size;
    const double stretch = std::max(1.0, 1 / scale);
    const double centre = (out + 0.5) / scale;
    std::vector<double> w(in_size, 0.0);
    double total = 0;
    for (int i = int(std::floor(centre - 2 * stretch)) - 1; i <= centre + 2 * stretch + 1; ++i) {
      const double k = mitchell((i + 0.5 - centre) / stretch);
      w[std::clamp(i, 0, in_size - 1)] += k;
      total += k;
    }
    for (double& v : w) v /= total;
    return w;
  };
  std::vector<double> out(std::size_t(width) * height * 4);
  for (int j = 0; j < height; ++j) {
    const std::vector<double> wy = weights(src.height, height, j);
    for (int i = 0; i < width; ++i) {
      const std::vector<double> wx = weights(src.width, width, i);
      double sum[4] = {0, 0, 0, 0};
      double plain[3] = {0, 0, 0};
      bool any_alpha = false;
      for (int y = 0; y < src.height; ++y) {
        for (int x = 0; x < src.width; ++x) {
          const double w = wx[x] * wy[y];
          if (w == 0) continue;
          const std::uint8_t* p = At(src, x, y);
          const double a = p[3];
          any_alpha |= a != 0;
          for (int c = 0; c < 3; ++c) {
            sum[c] += w * p[c] * a / 255;
            plain[c] += w * p[c];
          }
          sum[3] += w * a;
        }
      }
      double* o = &out[(std::size_t(j) * width + i) * 4];
      for (int c = 0; c < 3; ++c) o[c] = !any_alpha ? plain[c] : sum[c] * 255 / sum[3];
      o[3] = sum[3];
    }
  }
  return out;
}

// Pseudo-random pixels from a fixed seed; `alpha` picks opaque, random, or a mix of fully
// transparent, fully opaque and in-between pixels.
enum class Alpha { kOpaque, kRandom, kMixed };
Image Noise(int width, int height, Alpha alpha, unsigned seed) {
  std::mt19937 rng(seed);
  return Filled(width, height, [&](int, int) {
    std::array<std::uint8_t, 4> p{};
    for (auto& v : p) v = static_cast<std::uint8_t>(rng());
    if (alpha == Alpha::kOpaque) p[3] = 255;
    if (alpha == Alpha::kMixed && p[3] % 3 != 0) p[3] = p[3] % 3 == 1 ? 0 : 255;
    return p;
  });
}

// The fast resampler against the reference, within 1 per channel after rounding: shrinking by
// whole and odd factors, growing, one axis each way, the same size (the filter still smooths),
// single rows and columns, sources of one pixel, high-contrast patterns that make the filter
// ring. Colours are compared where the result is visible at all (alpha from 0.5 up: below that
// they are a ratio of near-zero sums, and transparent anyway).
TEST(ResampleMitchellTest, MatchesTheDirectDefinition) {
  const Image checker = Filled(24, 18, [](int x, int y) {
    const bool on = (x + y) % 2 == 0;
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(on ? 255 : 0), 30,
                                       static_cast<std::uint8_t>(on ? 0 : 255),
                                       static_cast<std::uint8_t>(x % 5 == 0 ? 0 : 255)};
  });
  const Image cutout = Filled(40, 40, [](int x, int y) {
    const bool inside = (x - 20) * (x - 20) + (y - 20) * (y - 20) < 150;
    return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(inside ? 250 : 9),
                                       static_cast<std::uint8_t>(inside ? 200 : 77), 5,
                                       static_cast<std::uint8_t>(inside ? 255 : 0)};
  });
  const struct {
    const char* name;
    Image src;
    int width;
    int height;
  } cases[] = {
      {"halved, opaque", Noise(64, 48, Alpha::kOpaque, 1), 32, 24},
      {"odd shrink, alpha", Noise(97, 61, Alpha::kRandom, 2), 13, 9},
      {"large shrink, mixed alpha", Noise(300, 200, Alpha::kMixed, 3), 7, 5},
      {"to one pixel", Noise(50, 30, Alpha::kMixed, 4), 1, 1},
      {"grown, mixed alpha", Noise(9, 7, Alpha::kMixed, 5), 31, 23},
      {"wider and shorter", Noise(12, 40, Alpha::kRandom, 6), 41, 9},
      {"narrower and taller", Noise(40, 6, Alpha::kOpaque, 7), 11, 25},
      {"same size", Noise(17, 13, Alpha::kMixed, 8), 17, 13},
      {"single row", Noise(120, 1, Alpha::kRandom, 9), 45, 1},
      {"single column grown", Noise(1, 5, Alpha::kOpaque, 10), 3, 16},
      {"one pixel grown", Noise(1, 1, Alpha::kRandom, 11), 4, 3},
      {"checkerboard shrunk", checker, 10, 7},
      {"checkerboard grown", checker, 53, 40},
      {"cut-out circle", cutout, 15, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fast = ResampleMitchell(c.src, c.width, c.height);
    ASSERT_TRUE(fast.has_value()) << fast.error().Text();
    ASSERT_EQ(fast->width, c.width);
    ASSERT_EQ(fast->height, c.height);
    const std::vector<double> want = ReferenceMitchell(c.src, c.width, c.height);
    for (std::size_t i = 0; i < want.size(); i += 4) {
      const double alpha = want[i + 3];
      for (std::size_t ch = 0; ch < 4; ++ch) {
        if (ch < 3 && alpha < 0.5) continue;
        const double expected = std::clamp(want[i + ch], 0.0, 255.0);
        ASSERT_NEAR(fast->pixels[i + ch], expected, 1) << "pixel " << i / 4 << " channel " << ch;
      }
    }
  }
}

// Where everything under the filter is transparent the colours stay the sources' (no black halo
// when such a result is shown or made opaque later).
TEST(ResampleMitchellTest, FullyTransparentAreasKeepTheirColour) {
  const Image clear = Filled(30, 20, [](int, int) {
    return std::array<std::uint8_t, 4>{40, 120, 220, 0};
  });
  const auto out = ResampleMitchell(clear, 7, 45);
  ASSERT_TRUE(out.has_value());
  for (std::size_t i = 0; i < out->pixels.size(); i += 4) {
    ASSERT_NEAR(out->pixels[i], 40, 1);
    ASSERT_NEAR(out->pixels[i + 1], 120, 1);
    ASSERT_NEAR(out->pixels[i + 2], 220, 1);
    ASSERT_EQ(out->pixels[i + 3], 0);
  }
}

// Decoding and resampling row by row gives what resampling the whole decoded image gives, for a
// PNG streamed from its file and for the formats decoded whole first, and for sources large
// enough to be resampled on a thread of their own while they are decoded.
TEST_F(ResizePNGTest, ResampledWhileDecodingEqualsResampledAfter) {
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"a.png", MakePNG(90, 70)},
      {"interlaced.png", MakePNG(90, 70, /*interlaced=*/true)},
      {"a.jpg", MakeJPEG(90, 70)},
      {"a.gif", MakeGIF({.screen_width = 90, .screen_height = 70, .width = 90, .height = 70})},
      {"large.png", MakePNG(720, 410)},
      {"large.jpg", MakeJPEG(720, 410)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Put(c.name, c.bytes);
    const auto whole = openImage(path);
    ASSERT_TRUE(whole.has_value());
    for (const auto& [w, h] : {std::pair{31, 20}, {200, 150}, {90, 70}}) {
      const auto after = ResampleMitchell(*whole, w, h);
      ASSERT_TRUE(after.has_value());
      const auto during = OpenResampled(path, [w, h](Dimensions) { return Dimensions{w, h}; });
      ASSERT_TRUE(during.has_value()) << during.error().Text();
      EXPECT_EQ(during->width, w);
      EXPECT_EQ(during->height, h);
      EXPECT_EQ(during->pixels, after->pixels) << w << "x" << h;
    }
  }
}

TEST_F(ResizePNGTest, OpenResampledSizeChoiceAndErrors) {
  const std::string png = dir_.Put("a.png", MakePNG(30, 20));
  // The size is chosen from the decoded size; nullopt keeps the decoded image untouched.
  Dimensions seen;
  const auto kept = OpenResampled(png, [&seen](Dimensions source) -> std::optional<Dimensions> {
    seen = source;
    return std::nullopt;
  });
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(seen.width, 30);
  EXPECT_EQ(seen.height, 20);
  EXPECT_EQ(kept->pixels, openImage(png)->pixels);

  const auto halved = OpenResampled(png, [](Dimensions source) -> std::optional<Dimensions> {
    return Dimensions{source.width / 2, source.height / 2};
  });
  ASSERT_TRUE(halved.has_value());
  EXPECT_EQ(halved->width, 15);
  EXPECT_EQ(halved->height, 10);

  const auto invalid = [](Dimensions) { return Dimensions{0, 3}; };
  auto r = OpenResampled(png, invalid);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "resize: invalid size 0x3");
  // A decoding failure comes before the size's.
  const Bytes full = MakePNG(30, 20);
  const std::string cut = dir_.Put("cut.png", Bytes(full.begin(), full.begin() + full.size() / 2));
  r = OpenResampled(cut, invalid);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("png: ")) << r.error().Text();
  r = OpenResampled(cut, [](Dimensions) { return Dimensions{5, 5}; });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("png: ")) << r.error().Text();
  // The same for a source resampled on a thread of its own: the decoder fails part-way, after
  // rows went to that thread, and the call still returns the decoder's error.
  const Bytes large = MakePNG(720, 410);
  for (const std::size_t keep : {large.size() / 2, large.size() - 20}) {
    SCOPED_TRACE(keep);
    const std::string cut_large =
        dir_.Put("cut-large.png", Bytes(large.begin(), large.begin() + keep));
    r = OpenResampled(cut_large, [](Dimensions) { return Dimensions{120, 68}; });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with("png: ")) << r.error().Text();
  }
}

TEST(PNGImageToBytesTest, RoundTripsExactly) {
  const Image image = Filled(19, 7, [](int x, int y) {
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

  const Image broken{4, 4, std::vector<std::uint8_t>(10)};
  EXPECT_FALSE(PNGImageToBytes(broken).has_value());
  EXPECT_FALSE(PNGImageToBytes(Image{}).has_value());
}

}  // namespace
}  // namespace app::image::codec
