/*
 * Checks JPEG scaling that keeps the source's EXIF segment. Sources are built in a temporary
 * folder, scaled through jpgResizePreserveExif, and the returned bytes are decoded or split into
 * chunks to inspect size and metadata. Plain epeg::Resize serves as the reference for a source
 * without EXIF. Failure cases tell apart errors from reading the source, from scaling and from
 * writing the result.
 */
#include "app/image/codec/jpeg_resize.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "app/base/fs.h"
#include "app/image/codec/decode.h"
#include "app/image/codec/epeg.h"
#include "app/image/meta/jpg_chunks.h"
#include "support/img_test_support.h"
#include "support/jpeg_fixture.h"

namespace app::image::codec {
namespace {

using test_support::Bytes;
using test_support::MakeJPEG;
using test_support::MakePNG;
using test_support::TempDir;
using test_support::WriteFile;

// `jpeg` with `segments` placed right after SOI.
Bytes WithSegments(const Bytes& jpeg, const Bytes& segments) {
  // SOI is the two-byte marker FF D8 and has to stay first, so the segments go in at offset 2. The
  // input must hold at least those two bytes.
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), segments.begin(), segments.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

image::codec::Dimensions SizeOf(const Bytes& jpeg) {
  auto image = image::codec::DecodeImage(jpeg);
  EXPECT_TRUE(image.has_value()) << image.error().Text();
  // A failed decode has already been recorded as a test failure; the empty dimensions let the
  // caller go on without reading a missing image.
  return image ? image::codec::Dimensions{image->width, image->height} : image::codec::Dimensions{};
}

class JpgResizeTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

// The camera's EXIF segment (with its embedded thumbnail) comes first among the APP1 segments of
// the scaled file, byte for byte; the file written is the bytes returned.
TEST_F(JpgResizeTest, CarriesExifOverAsFirstApp1) {
  const jpeg_fixture::ExifPayload exif = jpeg_fixture::MakeExif({});
  const Bytes exif_segment = jpeg_fixture::Seg(0xE1, exif.payload);
  // The XMP segment is an APP1 segment as well, so the source holds two of them and the count at
  // the end can show that one was dropped.
  const std::string in = dir_.Put(
      "camera.jpg",
      WithSegments(MakeJPEG(4000, 3000), jpeg_fixture::Cat({exif_segment, jpeg_fixture::Xmp()})));
  const std::string out = dir_.File("scaled.jpg");

  const auto r = jpgResizePreserveExif(in, out, 800, 600);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(SizeOf(*r).width, 800);
  EXPECT_EQ(SizeOf(*r).height, 600);

  auto parsed = image::meta::ParseJPGChunks(*r);
  ASSERT_TRUE(parsed.has_value());
  const auto first =
      std::ranges::find_if(parsed->Chunks, [](const auto& c) { return c->App1().has_value(); });
  ASSERT_NE(first, parsed->Chunks.end());
  EXPECT_EQ((*first)->App1()->Key, "Exif");
  EXPECT_EQ((*first)->Bytes(), exif_segment);
  // Only the EXIF segment is carried over.
  int app1_count = 0;
  // Each comparison adds 0 or 1, which counts the chunks with marker byte E1.
  for (const auto& chunk : parsed->Chunks) app1_count += chunk->Type() == 0xE1;
  EXPECT_EQ(app1_count, 1);

  auto written = app::base::fs::ReadFile(out);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, *r);
}

TEST_F(JpgResizeTest, WithoutExifTheScaledBytesAreUnchanged) {
  const std::string in = dir_.Put("plain.jpg", MakeJPEG(4000, 3000));
  const auto r = jpgResizePreserveExif(in, "", 800, 600);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // Full equality with the plain scaler's output shows that no segment is inserted when the source
  // has no EXIF.
  EXPECT_EQ(*r, app::image::codec::epeg::Resize(in, "", 800, 600).value());
  EXPECT_EQ(SizeOf(*r).width, 800);
  // Nothing written for an empty output path.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

// A request of 240x180 on a 120x90 source yields 120x90, and 0x0 yields 1x1, so neither extreme is
// an error.
TEST_F(JpgResizeTest, SizesAreClampedToTheSource) {
  const std::string in = dir_.Put("small.jpg", MakeJPEG(120, 90));
  const auto grow = jpgResizePreserveExif(in, "", 240, 180);
  ASSERT_TRUE(grow.has_value());
  EXPECT_EQ(SizeOf(*grow).width, 120);
  EXPECT_EQ(SizeOf(*grow).height, 90);
  const auto zero = jpgResizePreserveExif(in, "", 0, 0);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(SizeOf(*zero).width, 1);
  EXPECT_EQ(SizeOf(*zero).height, 1);
}

// The same output path is used for all three failures, so the single existence check at the end
// covers each of them.
TEST_F(JpgResizeTest, FailuresWriteNothing) {
  const std::string png = dir_.Put("fake.jpg", MakePNG(16, 16));
  const std::string out = dir_.File("out.jpg");
  auto r = jpgResizePreserveExif(png, out, 8, 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "Epeg could not open image " + png);

  const std::string missing = dir_.File("missing.jpg");
  r = jpgResizePreserveExif(missing, out, 8, 8);
  ASSERT_FALSE(r.has_value());
  // A missing source is reported as a plain open error, unlike the PNG above, which can be read
  // but is rejected by the scaler with its own message.
  EXPECT_TRUE(r.error().Text().starts_with("open " + missing + ": ")) << r.error().Text();

  Bytes cut = MakeJPEG(128, 128);
  // Half the file keeps the header but loses image data, so the failure comes while scaling and
  // not on opening.
  cut.resize(cut.size() / 2);
  r = jpgResizePreserveExif(dir_.Put("cut.jpg", cut), out, 8, 8);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), app::image::codec::epeg::ErrEncode);
  EXPECT_FALSE(std::filesystem::exists(out));
}

// The source is valid and only the target folder is missing. The error must be the one from
// opening the output, not the general ErrEncode that epeg::Resize gives for an unwritable path.
TEST_F(JpgResizeTest, WriteErrorIsTheWritesOwn) {
  const std::string in = dir_.Put("src.jpg", MakeJPEG(64, 64));
  const auto r = jpgResizePreserveExif(in, dir_.File("no/dir/out.jpg"), 32, 32);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error(), app::image::codec::epeg::ErrEncode);
  EXPECT_TRUE(r.error().Text().starts_with("open ")) << r.error().Text();
}

}  // namespace
}  // namespace app::image::codec
