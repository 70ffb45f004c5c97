#include "app/image/codec/epeg.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/base/fs.h"
#include "app/image/codec/decode.h"
#include "app/image/meta/jpg_chunks.h"
#include "support/img_test_support.h"

namespace app::image::codec::epeg {
namespace {

namespace fs = base::fs;

using test_support::Bytes;
using test_support::MakeJPEG;
using test_support::MakePNG;
using test_support::TempDir;
using test_support::WriteFile;

// A JPEG whose pixel (x, y) is `pixel(x, y)` in `format` (TJPF_RGB: 3 bytes, TJPF_GRAY: 1,
// TJPF_CMYK: 4), full-resolution chroma, quality 95.
Bytes EncodeJPEG(int width, int height, int format,
                 const std::function<std::vector<std::uint8_t>(int, int)>& pixel) {
  const int bpp = tjPixelSize[format];
  Bytes raw;
  raw.reserve(std::size_t(width) * height * bpp);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto p = pixel(x, y);
      raw.insert(raw.end(), p.begin(), p.end());
    }
  }
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), &tjDestroy);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int samp = format == TJPF_GRAY ? TJSAMP_GRAY : TJSAMP_444;
  if (tjCompress2(tj.get(), raw.data(), width, 0, height, format, &out, &size, samp, 95, 0) != 0) {
    std::abort();
  }
  Bytes jpeg(out, out + size);
  tjFree(out);
  return jpeg;
}

struct Header {
  int width = 0;
  int height = 0;
  int colorspace = -1;
};

Header ReadHeader(const Bytes& jpeg) {
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), &tjDestroy);
  Header h;
  int subsamp = 0;
  EXPECT_EQ(tjDecompressHeader3(tj.get(), jpeg.data(), jpeg.size(), &h.width, &h.height, &subsamp,
                                &h.colorspace),
            0);
  return h;
}

image::codec::Image Decode(const Bytes& jpeg) {
  auto image = image::codec::DecodeImage(jpeg);
  EXPECT_TRUE(image.has_value()) << image.error().Text();
  return image.value_or(image::codec::Image{});
}

// The largest difference of any channel of any pixel from `rgb`.
int MaxDeviation(const image::codec::Image& image, std::array<int, 3> rgb) {
  int worst = 0;
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(image.pixels[i + c] - rgb[c]));
  }
  return worst;
}

class EpegTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

// ---- sizes and the DCT scale chosen ----

struct SizeCase {
  int want_w, want_h;      // asked for
  int out_w, out_h;        // produced
  int scaled_w, scaled_h;  // decoded at, before the final sampling
};

// Sides that n/8 does not divide: the decoder rounds up, and so does the prediction from the
// header.
TEST_F(EpegTest, ScaledDecodeSizeIsKnownFromTheHeaderForOddSides) {
  const std::string path = dir_.Put("odd.jpg", MakeJPEG(1001, 333));
  for (const Size want :
       {Size{120, 39}, Size{126, 42}, Size{127, 42}, Size{500, 1}, Size{1, 300}, Size{1000, 333}}) {
    auto image = Image::Open(path);
    ASSERT_TRUE(image.has_value()) << image.error().Text();
    image->SetDecodeSize(want.width, want.height);
    ASSERT_EQ(image->Encode(), 0);
    const Size predicted = ScaledDecodeSizeFor(image->SourceSize(), image->DecodeSize());
    EXPECT_EQ(predicted.width, image->ScaledDecodeSize().width) << want.width << "x" << want.height;
    EXPECT_EQ(predicted.height, image->ScaledDecodeSize().height)
        << want.width << "x" << want.height;
  }
}

class EpegSizeTest : public EpegTest, public ::testing::WithParamInterface<SizeCase> {};

// An 800x600 source: n/8 decodes at 100n x 75n.
TEST_P(EpegSizeTest, ProducesExactSizeFromSmallestCoveringScale) {
  const SizeCase c = GetParam();
  const std::string path = dir_.Put("src.jpg", MakeJPEG(800, 600));
  auto image = Image::Open(path);
  ASSERT_TRUE(image.has_value()) << image.error().Text();
  EXPECT_EQ(image->SourceSize().width, 800);
  EXPECT_EQ(image->SourceSize().height, 600);
  image->SetDecodeSize(c.want_w, c.want_h);
  image->SetMemoryOutput();
  ASSERT_EQ(image->Encode(), 0);
  EXPECT_EQ(image->ScaledDecodeSize().width, c.scaled_w);
  EXPECT_EQ(image->ScaledDecodeSize().height, c.scaled_h);
  // Known from the header alone, before anything is decoded.
  const Size predicted = ScaledDecodeSizeFor(image->SourceSize(), image->DecodeSize());
  EXPECT_EQ(predicted.width, c.scaled_w);
  EXPECT_EQ(predicted.height, c.scaled_h);
  const Header h = ReadHeader(image->MemoryOutput());
  EXPECT_EQ(h.width, c.out_w);
  EXPECT_EQ(h.height, c.out_h);

  // The bridge gives the same size.
  const auto r = Resize(path, "", c.want_w, c.want_h);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const Header rh = ReadHeader(*r);
  EXPECT_EQ(rh.width, c.out_w);
  EXPECT_EQ(rh.height, c.out_h);
}

INSTANTIATE_TEST_SUITE_P(
    Scales, EpegSizeTest,
    ::testing::Values(SizeCase{100, 75, 100, 75, 100, 75},       // 1/8 exactly, no resampling
                      SizeCase{60, 20, 60, 20, 100, 75},         // 1/8, reduced further
                      SizeCase{101, 75, 101, 75, 200, 150},      // one pixel too wide for 1/8
                      SizeCase{200, 150, 200, 150, 200, 150},    // 2/8
                      SizeCase{250, 150, 250, 150, 300, 225},    // 3/8
                      SizeCase{350, 200, 350, 200, 400, 300},    // 4/8
                      SizeCase{450, 100, 450, 100, 500, 375},    // 5/8, width decides
                      SizeCase{100, 400, 100, 400, 600, 450},    // 6/8, height decides
                      SizeCase{650, 500, 650, 500, 700, 525},    // 7/8
                      SizeCase{799, 599, 799, 599, 800, 600},    // 8/8
                      SizeCase{800, 600, 800, 600, 800, 600},    // same size
                      SizeCase{37, 91, 37, 91, 200, 150},        // odd sizes, other aspect
                      SizeCase{1600, 1200, 800, 600, 800, 600},  // never grows
                      SizeCase{1600, 10, 800, 10, 800, 600},     // clamped on one side only
                      SizeCase{0, 0, 1, 1, 100, 75},             // at least one pixel
                      SizeCase{-5, 3, 1, 3, 100, 75}));

TEST_F(EpegTest, DecodeSizeIsClampedAndQualityIs100) {
  const std::string path = dir_.Put("src.jpg", MakeJPEG(64, 48));
  auto image = Image::Open(path);
  ASSERT_TRUE(image.has_value());
  image->SetDecodeSize(1000, 0);
  EXPECT_EQ(image->DecodeSize().width, 64);
  EXPECT_EQ(image->DecodeSize().height, 1);

  // Quality 100: every quantisation table entry is 1.
  const auto r = Resize(path, "", 32, 24);
  ASSERT_TRUE(r.has_value());
  auto parsed = image::meta::ParseJPGChunks(*r);
  ASSERT_TRUE(parsed.has_value());
  int tables = 0;
  for (const auto& chunk : parsed->Chunks) {
    if (chunk->Type() != 0xDB) continue;
    const auto& d = chunk->Data();
    for (std::size_t at = 0; at < d.size(); at += 65) {  // 8-bit tables: Pq/Tq byte + 64
      ++tables;
      ASSERT_EQ(d[at] >> 4, 0);
      for (int i = 1; i <= 64; ++i) ASSERT_EQ(d[at + i], 1) << "table " << tables;
    }
  }
  EXPECT_EQ(tables, 2);
}

// ---- output ----

TEST_F(EpegTest, FileOutputWritesTheJpegAndReturnsNoBytes) {
  const std::string path = dir_.Put("src.jpg", MakeJPEG(320, 240));
  const std::string out = dir_.File("out.jpg");
  const auto r = Resize(path, out, 80, 60);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->empty());
  auto written = fs::ReadFile(out);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, Resize(path, "", 80, 60).value());
  const Header h = ReadHeader(*written);
  EXPECT_EQ(h.width, 80);
  EXPECT_EQ(h.height, 60);
}

TEST_F(EpegTest, MemoryOutputLeavesNoFileBehind) {
  const std::string path = dir_.Put("src.jpg", MakeJPEG(64, 64));
  const auto r = Resize(path, "", 16, 16);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->empty());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

// ---- failures ----

TEST_F(EpegTest, NonJpegInputsCannotBeOpened) {
  const std::string png = dir_.Put("photo.jpg", MakePNG(20, 20));
  const std::string empty = dir_.Put("empty.jpg", {});
  Bytes header_only = MakeJPEG(64, 64);
  header_only.resize(20);  // SOI and part of APP0
  const std::string cut = dir_.Put("cut.jpg", header_only);
  const std::string missing = dir_.File("missing.jpg");
  for (const std::string& path : {png, empty, cut, missing}) {
    const auto r = Resize(path, dir_.File("out.jpg"), 10, 10);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "Epeg could not open image " + path);
    EXPECT_FALSE(std::filesystem::exists(dir_.File("out.jpg")));
  }
}

TEST_F(EpegTest, TruncatedScanIsAnEncodeError) {
  Bytes jpeg = MakeJPEG(256, 256);
  jpeg.resize(jpeg.size() / 2);
  const std::string path = dir_.Put("half.jpg", jpeg);
  // The header is intact, so the file opens; the image data ends early.
  ASSERT_TRUE(Image::Open(path).has_value());
  for (int side : {32, 256}) {
    const auto r = Resize(path, dir_.File("out.jpg"), side, side);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ErrEncode) << side;
    EXPECT_EQ(r.error().Text(), "Epeg encode error");
    EXPECT_FALSE(std::filesystem::exists(dir_.File("out.jpg")));
  }
}

TEST_F(EpegTest, UnwritableOutputIsAnEncodeError) {
  const std::string path = dir_.Put("src.jpg", MakeJPEG(64, 64));
  const auto r = Resize(path, dir_.File("no/such/dir/out.jpg"), 32, 32);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ErrEncode);
}

// A header claiming 65000 x 65000 pixels is refused on open, before any pixel memory exists.
TEST_F(EpegTest, RefusesHeadersBeyondThePixelLimit) {
  Bytes jpeg = MakeJPEG(16, 16);
  const std::array<std::uint8_t, 2> sof0{0xFF, 0xC0};
  const auto sof = std::search(jpeg.begin(), jpeg.end(), sof0.begin(), sof0.end());
  ASSERT_NE(sof, jpeg.end());
  const std::size_t at = static_cast<std::size_t>(sof - jpeg.begin());
  // FFC0, length (2), precision (1), height (2), width (2).
  for (std::size_t i : {at + 5, at + 7}) {
    jpeg[i] = 65000 >> 8;
    jpeg[i + 1] = 65000 & 0xFF;
  }
  const std::string path = dir_.Put("bomb.jpg", jpeg);
  const auto r = Resize(path, "", 100, 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Epeg could not open image " + path +
                                  ": 65000x65000 pixels, more than the limit of 268435456");
}

// ---- pixel content ----

TEST_F(EpegTest, SolidColourSurvivesEveryScale) {
  const std::string path = dir_.Put("solid.jpg", EncodeJPEG(640, 480, TJPF_RGB, [](int, int) {
                                      return std::vector<std::uint8_t>{200, 40, 90};
                                    }));
  for (const auto& [w, h] : {std::pair{80, 60}, {123, 77}, {640, 480}, {1, 1}, {639, 3}}) {
    const auto r = Resize(path, "", w, h);
    ASSERT_TRUE(r.has_value());
    const image::codec::Image out = Decode(*r);
    EXPECT_EQ(out.width, w);
    EXPECT_LE(MaxDeviation(out, {200, 40, 90}), 4) << w << "x" << h;
  }
}

// A horizontal ramp (red up, blue down) over a vertical one (green) keeps its values where they
// were: pixel (x, y) of the output shows the mean of the source area it covers. Single pixels may
// be off by the coding noise of the source and of the output (up to about 4.5 levels here, as much
// as with no scaling at all); on average there is no shift.
TEST_F(EpegTest, GradientKeepsItsPlace) {
  constexpr int kW = 1024;
  const std::string path =
      dir_.Put("ramp.jpg", EncodeJPEG(kW, 256, TJPF_RGB, [](int x, int y) {
                 const auto v = static_cast<std::uint8_t>(x / 4);
                 return std::vector<std::uint8_t>{v, static_cast<std::uint8_t>(y),
                                                  static_cast<std::uint8_t>(255 - v)};
               }));
  for (int w : {100, 300, 700, 1024}) {
    const auto r = Resize(path, "", w, 50);
    ASSERT_TRUE(r.has_value());
    const image::codec::Image out = Decode(*r);
    ASSERT_EQ(out.width, w);
    std::array<double, 3> bias{};
    int count = 0;
    for (int y = 1; y < 49; ++y) {
      for (int x = 1; x < w - 1; ++x) {
        const double red = ((x + 0.5) * kW / w) / 4.0 - 0.5;
        const std::array<double, 3> want{red, (y + 0.5) * 256 / 50 - 0.5, 255 - red};
        const std::uint8_t* p = &out.pixels[(std::size_t(y) * w + x) * 4];
        for (int c = 0; c < 3; ++c) {
          ASSERT_NEAR(p[c], want[c], 5.5)
              << "channel " << c << " at " << x << "," << y << " of " << w;
          bias[c] += p[c] - want[c];
        }
        ++count;
      }
    }
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(bias[c] / count, 0, 0.3) << "channel " << c;
  }
}

TEST_F(EpegTest, GreyStaysGrey) {
  const std::string path = dir_.Put("grey.jpg", EncodeJPEG(400, 300, TJPF_GRAY, [](int, int) {
                                      return std::vector<std::uint8_t>{77};
                                    }));
  const auto r = Resize(path, "", 150, 100);
  ASSERT_TRUE(r.has_value());
  const Header h = ReadHeader(*r);
  EXPECT_EQ(h.colorspace, TJCS_GRAY);
  EXPECT_EQ(h.width, 150);
  EXPECT_LE(MaxDeviation(Decode(*r), {77, 77, 77}), 2);
}

// CMYK sources come out as RGB with the colours the image decoder sees in the source.
TEST_F(EpegTest, CmykBecomesRgbOfTheSameColour) {
  const Bytes cmyk = EncodeJPEG(320, 240, TJPF_CMYK, [](int, int) {
    return std::vector<std::uint8_t>{30, 180, 90, 220};
  });
  const image::codec::Image source = Decode(cmyk);
  ASSERT_FALSE(source.pixels.empty());
  const std::array<int, 3> colour{source.pixels[0], source.pixels[1], source.pixels[2]};
  const std::string path = dir_.Put("cmyk.jpg", cmyk);
  const auto r = Resize(path, "", 100, 60);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const Header h = ReadHeader(*r);
  EXPECT_NE(h.colorspace, TJCS_CMYK);
  EXPECT_NE(h.colorspace, TJCS_YCCK);
  EXPECT_LE(MaxDeviation(Decode(*r), colour), 4);
}

}  // namespace
}  // namespace app::image::codec::epeg
