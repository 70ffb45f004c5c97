// Thumbnails of image files: the header reader (sizes and formats from headers alone, and its
// errors), which path each kind of image takes and the size it comes out at (embedded EXIF
// thumbnail, scaled JPEG decode, Mitchell resampling), the pixel limit, and the epeg side.
#include "app/image/thumbnail/thumbnail.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/image/codec/decode.h"
#include "app/image/codec/decode_config.h"
#include "app/image/codec/epeg.h"
#include "app/image/codec/format.h"
#include "app/image/codec/jpeg_resize.h"
#include "app/image/codec/resize_png.h"
#include "support/exif_fixture.h"
#include "support/img_test_support.h"
#include "support/special_files.h"

namespace app::image::thumbnail {
namespace {

using codec::DecodeImage;
using codec::ImageFormat;
using codec::readDecodeConfig;
using codec::readDecodeConfigFrom;
namespace epeg = codec::epeg;

using namespace test_support;
namespace fx = exif_fixture;

// Offset of the first marker `m` (0xFF m) after SOI in a JPEG made by MakeJPEG.
std::size_t FindMarker(const Bytes& jpeg, std::uint8_t m) {
  for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == m) return i;
  }
  std::abort();
}

// `jpeg` with the frame header claiming `width` x `height`.
Bytes WithFrameSize(Bytes jpeg, int width, int height) {
  const std::size_t sof = FindMarker(jpeg, 0xC0);
  jpeg[sof + 5] = static_cast<std::uint8_t>(height >> 8);
  jpeg[sof + 6] = static_cast<std::uint8_t>(height);
  jpeg[sof + 7] = static_cast<std::uint8_t>(width >> 8);
  jpeg[sof + 8] = static_cast<std::uint8_t>(width);
  return jpeg;
}

// A PNG of signature and IHDR only (8-bit RGBA), nothing to decode.
Bytes PngHeaderOnly(std::uint32_t width, std::uint32_t height, std::uint8_t depth = 8) {
  Bytes ihdr;
  AppendBE32(ihdr, width);
  AppendBE32(ihdr, height);
  ihdr.insert(ihdr.end(), {depth, 6, 0, 0, 0});
  Bytes png = ToBytes("\x89PNG\r\n\x1a\n");
  const Bytes chunk = MakeChunk("IHDR", ihdr);
  png.insert(png.end(), chunk.begin(), chunk.end());
  return png;
}

Bytes GifOf(int width, int height) {
  GifFrame f;
  f.screen_width = width;
  f.screen_height = height;
  f.width = width;
  f.height = height;
  return MakeGIF(f);
}

class ThumbnailTest : public testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(ThumbnailTest, HeaderReaderGivesSizeAndFormatWithoutDecoding) {
  const Bytes jpeg = MakeJPEG(40, 30);
  // Cut right after the frame header: nothing left to decode, the header is complete.
  const std::size_t sof = FindMarker(jpeg, 0xC0);
  const Bytes jpeg_header_only(jpeg.begin(),
                               jpeg.begin() + sof + 2 + ((jpeg[sof + 2] << 8) | jpeg[sof + 3]));
  // Stray bytes and fill bytes in front of a marker, an EXIF block and a restart marker.
  Bytes noisy =
      fx::WithSegments(jpeg, {Bytes{0x00, 0x17}, Bytes{0xFF, 0xFF, 0xFF, 0xD0},
                              fx::ExifSegment(fx::CameraExif(MakeJPEG(8, 8)).tiff.bytes())});
  const struct {
    const char* name;
    Bytes bytes;
    int width;
    int height;
    ImageFormat format;
    bool interlaced = false;
  } cases[] = {
      {"PNG", MakePNG(33, 17), 33, 17, ImageFormat::kPng},
      {"interlaced PNG", MakePNG(33, 17, /*interlaced=*/true), 33, 17, ImageFormat::kPng, true},
      {"PNG header only", PngHeaderOnly(70000, 3), 70000, 3, ImageFormat::kPng},
      {"JPEG", jpeg, 40, 30, ImageFormat::kJpeg},
      {"JPEG cut after its frame header", jpeg_header_only, 40, 30, ImageFormat::kJpeg},
      {"JPEG with stray bytes and segments", noisy, 40, 30, ImageFormat::kJpeg},
      {"GIF", GifOf(130, 50), 130, 50, ImageFormat::kGif},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = readDecodeConfig(dir_.Put("image", c.bytes));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->width, c.width);
    EXPECT_EQ(got->height, c.height);
    EXPECT_EQ(got->format, c.format);
    EXPECT_EQ(got->interlaced, c.interlaced);
  }
}

TEST_F(ThumbnailTest, HeaderReaderErrors) {
  const Bytes png = MakePNG(4, 4);
  Bytes bad_crc = png;
  bad_crc[29] ^= 0x01;
  const Bytes bad_depth = PngHeaderOnly(4, 4, 3);  // RGBA at 3 bits
  const Bytes jpeg = MakeJPEG(16, 16);
  const std::size_t sof = FindMarker(jpeg, 0xC0);
  const Bytes sos_first = fx::WithSegments(jpeg, {Bytes{0xFF, 0xDA, 0x00, 0x02}});
  const Bytes gif = GifOf(4, 4);
  const struct {
    const char* name;
    Bytes bytes;
    std::string want;
  } cases[] = {
      {"empty file", {}, "image: unknown format"},
      {"BMP", MakeBMP(4, 4), "image: unknown format"},
      {"WebP", ToBytes(std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16)), "image: unknown format"},
      {"PNG signature only", Bytes(png.begin(), png.begin() + 8), "png: unexpected EOF"},
      {"PNG cut in IHDR", Bytes(png.begin(), png.begin() + 20), "png: unexpected EOF"},
      {"PNG IHDR checksum", bad_crc, "png: invalid format: IHDR checksum mismatch"},
      {"PNG bit depth", bad_depth, "png: invalid format: invalid bit depth 3 for colour type 6"},
      {"PNG zero width", PngHeaderOnly(0, 5), "png: invalid format: invalid image size 0x5"},
      {"JPEG SOI only", {0xFF, 0xD8}, "jpeg: unexpected EOF"},
      {"JPEG cut in its frame header", Bytes(jpeg.begin(), jpeg.begin() + sof + 6),
       "jpeg: unexpected EOF"},
      {"JPEG scan before frame", sos_first, "jpeg: invalid format: scan before frame header"},
      {"JPEG end before frame",
       {0xFF, 0xD8, 0xFF, 0xD9},
       "jpeg: invalid format: no frame header before EOI"},
      {"JPEG bad length",
       {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01},
       "jpeg: invalid format: bad segment length 1"},
      {"JPEG zero height", WithFrameSize(jpeg, 16, 0), "jpeg: invalid image size"},
      {"GIF cut in its colour table", Bytes(gif.begin(), gif.begin() + 20), "gif: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = readDecodeConfig(dir_.Put("image", c.bytes));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
  const auto missing = readDecodeConfig(dir_.File("missing.png"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text().substr(0, 5), "open ");
}

TEST_F(ThumbnailTest, EachKindOfImageComesOutAtItsSize) {
  const Bytes exif_thumb = MakeJPEG(160, 120);
  const Bytes with_exif = fx::WithSegments(
      MakeJPEG(800, 600), {fx::ExifSegment(fx::CameraExif(exif_thumb).tiff.bytes())});
  // Broken GPS sub-IFD: the EXIF thumbnail is refused and the scaled decode takes over.
  const Bytes broken_exif =
      fx::WithSegments(MakeJPEG(800, 600),
                       {fx::ExifSegment(fx::CameraExif(exif_thumb, false,
                                                       {.ifd0 = {{fx::kGpsPointer, 4, 1, 0xFFFF}}})
                                            .tiff.bytes())});
  // Thumbnail tags pointing at bytes that are no image.
  const Bytes junk_exif = fx::WithSegments(
      MakeJPEG(800, 600), {fx::ExifSegment(fx::CameraExif(Bytes(300, 0x55)).tiff.bytes())});
  // An embedded image whose header claims 6000 x 5000 pixels is not decoded.
  const Bytes huge_exif = fx::WithSegments(
      MakeJPEG(800, 600),
      {fx::ExifSegment(fx::CameraExif(WithFrameSize(exif_thumb, 6000, 5000)).tiff.bytes())});
  const struct {
    const char* name;
    Bytes bytes;
    int width;
    int height;
  } cases[] = {
      {"JPEG with EXIF thumbnail", with_exif, 160, 120},
      {"JPEG whose EXIF thumbnail claims too many pixels", huge_exif, 120, 90},
      {"JPEG with broken EXIF", broken_exif, 120, 90},
      {"JPEG whose EXIF thumbnail is junk", junk_exif, 120, 90},
      {"JPEG landscape", MakeJPEG(800, 600), 120, 90},
      {"JPEG portrait", MakeJPEG(600, 800), 90, 120},
      {"JPEG 16:9", MakeJPEG(1920, 1080), 120, 67},
      {"JPEG strip", MakeJPEG(1000, 10), 120, 1},
      {"JPEG small, not enlarged", MakeJPEG(100, 80), 100, 80},
      {"PNG small, kept", MakePNG(100, 80), 100, 80},
      {"PNG just too large", MakePNG(121, 121), 120, 120},
      {"PNG strip", MakePNG(1000, 10), 120, 1},
      {"PNG portrait", MakePNG(50, 130), 46, 120},
      {"GIF", GifOf(130, 50), 120, 46},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = MakeThumbnail(dir_.Put("image", c.bytes));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->width, c.width);
    EXPECT_EQ(got->height, c.height);
    EXPECT_EQ(got->pixels.size(), std::size_t(c.width) * c.height * 4);
  }
}

TEST_F(ThumbnailTest, EmbeddedThumbnailAndSmallImagesAreTakenAsTheyAre) {
  const Bytes exif_thumb = MakeJPEG(160, 120);
  const Bytes jpeg = fx::WithSegments(MakeJPEG(800, 600),
                                      {fx::ExifSegment(fx::CameraExif(exif_thumb).tiff.bytes())});
  const auto from_exif = MakeThumbnail(dir_.Put("exif.jpg", jpeg));
  ASSERT_TRUE(from_exif.has_value());
  EXPECT_EQ(from_exif->pixels, DecodeImage(exif_thumb)->pixels);

  // The embedded image's header is checked against the limit before it is decoded.
  const Bytes huge = fx::WithSegments(
      MakeJPEG(64, 48),
      {fx::ExifSegment(fx::CameraExif(WithFrameSize(exif_thumb, 6000, 5000)).tiff.bytes())});
  const auto refused = ThumbnailByExif(dir_.Put("huge.jpg", huge));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ErrNoThumbnail);

  const Bytes png = MakePNG(100, 80);
  const auto kept = MakeThumbnail(dir_.Put("small.png", png));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->pixels, DecodeImage(png)->pixels);
}

TEST_F(ThumbnailTest, GifThumbnailShowsTheFirstFrame) {
  // The second frame covers the screen with palette colour 3; the first never uses it alone.
  const auto got = MakeThumbnail(dir_.Put("anim.gif", GifOf(130, 50)));
  ASSERT_TRUE(got.has_value());
  const auto solid = GifColour(3);
  std::size_t solid_pixels = 0;
  for (std::size_t i = 0; i < got->pixels.size(); i += 4) {
    solid_pixels += got->pixels[i] == solid[0] && got->pixels[i + 1] == solid[1] &&
                    got->pixels[i + 2] == solid[2];
  }
  EXPECT_LT(solid_pixels, got->pixels.size() / 4 / 2);
}

TEST_F(ThumbnailTest, PixelLimitIsCheckedFromTheHeader) {
  // Header-only files: only the limit decides whether decoding is even tried.
  const auto over_png = MakeThumbnail(dir_.Put("over.png", PngHeaderOnly(5121, 5120)));
  ASSERT_FALSE(over_png.has_value());
  EXPECT_EQ(over_png.error(), ErrNoThumbnail);
  EXPECT_EQ(over_png.error().Text(), "image should not produce thumbnail");

  const auto over_jpeg =
      MakeThumbnail(dir_.Put("over.jpg", WithFrameSize(MakeJPEG(16, 16), 6000, 5000)));
  ASSERT_FALSE(over_jpeg.has_value());
  EXPECT_EQ(over_jpeg.error(), ErrNoThumbnail);

  // Exactly 5120 x 5120 is allowed: decoding is tried (and fails on the missing image data).
  testing::internal::CaptureStdout();
  const auto at_limit = MakeThumbnail(dir_.Put("limit.png", PngHeaderOnly(5120, 5120)));
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(at_limit.has_value());
  EXPECT_NE(at_limit.error(), ErrNoThumbnail);
  EXPECT_EQ(at_limit.error().Text().substr(0, 5), "png: ");
  EXPECT_EQ(printed, "decode failed\n");
}

TEST_F(ThumbnailTest, FailuresOfTheJpegPath) {
  // A JPEG cut inside its scan: header fine, no EXIF, the scaled decode fails.
  const Bytes jpeg = MakeJPEG(300, 200);
  const std::string cut = dir_.Put("cut.jpg", Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 2));
  const auto got = MakeThumbnail(cut);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), epeg::ErrEncode);

  const std::string png = dir_.Put("png.jpg", MakePNG(10, 10));
  const auto not_jpeg = epeg::Thumbnail(png, 120, 75, epeg::ScaleType::kFit);
  ASSERT_FALSE(not_jpeg.has_value());
  EXPECT_EQ(not_jpeg.error().Text(), "Epeg could not open image " + png);

  const auto unknown = MakeThumbnail(dir_.Put("image.bmp", MakeBMP(10, 10)));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "image: unknown format");
}

// The memory a thumbnail is charged before decoding covers what its decode holds: the file where
// it is read whole (JPEG, GIF), the whole raster where the decoder keeps one (an interlaced PNG, a
// GIF), the scaled raster of a JPEG. A PNG decoded row by row from its file is charged far less
// than its raster, so that large screenshots do not hold each other back.
TEST_F(ThumbnailTest, MemoryChargedCoversWhatTheDecodeHolds) {
  const struct {
    const char* name;
    Bytes bytes;
    bool whole_raster;
  } cases[] = {
      {"PNG", MakePNG(1600, 1200), false},
      {"interlaced PNG", MakePNG(900, 700, /*interlaced=*/true), true},
      {"GIF", GifOf(900, 700), true},
      {"JPEG", MakeJPEG(2000, 1500), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Put("image", c.bytes);
    const auto source = OpenThumbnailSource(path);
    ASSERT_TRUE(source.has_value()) << source.error().Text();
    EXPECT_EQ(source->file_size, c.bytes.size());
    const std::uint64_t charged = ThumbnailMemory(*source);
    const std::uint64_t raster = std::uint64_t{4} * source->config.width * source->config.height;
    const bool read_whole = source->config.format != ImageFormat::kPng;
    const std::uint64_t file = read_whole ? c.bytes.size() : 0;
    if (c.whole_raster) {
      EXPECT_GE(charged, file + raster);
    } else if (!read_whole) {
      EXPECT_LT(charged, raster / 4);
    } else {
      auto jpeg = epeg::Image::Open(path);
      ASSERT_TRUE(jpeg.has_value());
      const auto fit = epeg::calcThumbnailSize(2000, 1500, kThumbnailSize, epeg::ScaleType::kFit);
      jpeg->SetDecodeSize(fit.width, fit.height);
      ASSERT_EQ(jpeg->Encode(), 0);
      const auto scaled = jpeg->ScaledDecodeSize();
      EXPECT_GE(charged, c.bytes.size() + std::uint64_t{4} * scaled.width * scaled.height);
      EXPECT_LT(charged, c.bytes.size() + raster / 4);
    }
  }
}

// What is opened is what the thumbnail shows: the name replaced by another image or deleted
// after the open (a compression placing its result, a restore taking its backup away) changes
// nothing.
TEST_F(ThumbnailTest, OpenedSourceIsKeptWhateverHappensToItsName) {
  const struct {
    const char* name;
    Bytes original;
    Bytes replacement;
    int width, height;
  } cases[] = {
      {"PNG", MakePNG(100, 80), MakePNG(60, 40), 100, 80},
      {"JPEG", MakeJPEG(110, 90), MakeJPEG(50, 30), 110, 90},
      {"GIF", GifOf(90, 70), GifOf(20, 10), 90, 70},
  };
  for (const auto& c : cases) {
    for (bool deleted : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (deleted ? ", deleted" : ", replaced"));
      const std::string path = dir_.Put("image", c.original);
      auto source = OpenThumbnailSource(path);
      ASSERT_TRUE(source.has_value()) << source.error().Text();
      if (deleted) {
        std::filesystem::remove(path);
      } else {
        const std::string other = dir_.Put("other", c.replacement);
        std::filesystem::rename(other, path);
      }
      const auto image = MakeThumbnail(*std::move(source));
      ASSERT_TRUE(image.has_value()) << image.error().Text();
      EXPECT_EQ(image->width, c.width);
      EXPECT_EQ(image->height, c.height);
    }
  }
}

TEST(EpegThumbnailSize, FitsTheLongerSide) {
  const struct {
    std::int64_t w, h, size;
    int want_w, want_h;
  } cases[] = {
      {4000, 3000, 120, 120, 90}, {3000, 4000, 120, 90, 120},    {1920, 1080, 120, 120, 67},
      {1000, 10, 120, 120, 1},    {10, 1000, 120, 1, 120},       {121, 121, 120, 120, 120},
      {120, 120, 120, 120, 120},  {100, 80, 120, 100, 80},       {2000, 1, 120, 120, 0},
      {130, 129, 120, 120, 119},  {65535, 65535, 120, 120, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const epeg::Size got = epeg::calcThumbnailSize(c.w, c.h, c.size, epeg::ScaleType::kFit);
    EXPECT_EQ(got.width, c.want_w);
    EXPECT_EQ(got.height, c.want_h);
  }
}

// A FIFO named like an image (nothing ever writes to it) is refused by every reader of image
// files at once, instead of holding a thread forever.
TEST(ImageFileReadersTest, RefuseAFifoAtOnce) {
  TempDir tmp;
  const std::string fifo = tmp.File("fifo.jpg");
  MakeFifo(fifo);
  const std::string notRegular = "open " + fifo + ": not a regular file";
  auto text = [](const auto& result) { return ErrorText(result); };
  const struct {
    const char* what;
    std::function<std::string()> call;
    std::string error;  // contained in the error text
  } readers[] = {
      {"DetectFileFormat", [&] { return text(codec::DetectFileFormat(fifo)); }, notRegular},
      {"readDecodeConfig", [&] { return text(readDecodeConfig(fifo)); }, notRegular},
      {"openImage", [&] { return text(codec::openImage(fifo)); }, notRegular},
      {"GetDimensions", [&] { return text(codec::GetDimensions(fifo)); }, notRegular},
      {"MakeThumbnail", [&] { return text(MakeThumbnail(fifo)); }, notRegular},
      // The epeg layer names the file in an error of its own.
      {"epeg::Resize", [&] { return text(epeg::Resize(fifo, "", 8, 8)); },
       "could not open image " + fifo},
      {"jpgResizePreserveExif",
       [&] { return text(codec::jpgResizePreserveExif(fifo, tmp.File("out.jpg"), 8, 8)); },
       notRegular},
      {"ResizePNG", [&] { return text(codec::ResizePNG(fifo, tmp.File("out.png"), 8, 8)); },
       notRegular},
  };
  for (const auto& reader : readers) {
    ExpectReturnsWithoutWriter(fifo, reader.what, [&] {
      const std::string error = reader.call();
      EXPECT_NE(error.find(reader.error), std::string::npos) << reader.what << ": " << error;
    });
  }
}

}  // namespace
}  // namespace app::image::thumbnail
