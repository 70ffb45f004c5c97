/*
 * Scales generated JPEGs with jpgResizePreserveExif and checks the three things it yields: the
 * returned bytes, the file at the output path and the error. Inputs go into a temporary folder,
 * with metadata spliced in by WithSegments where a test needs it, and results are decoded again by
 * SizeOf, so sizes come from real pixels rather than from a header. Error and bytes are checked
 * separately, because a failed write still returns the scaled image while a failed open returns
 * none.
 */
#include "app/task/jpg_resize.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <filesystem>
#include <string>

#include "../util/img/img_test_support.h"
#include "../util/img/jpeg_fixture.h"
#include "app/util/epeg/epeg.h"
#include "app/util/fs.h"
#include "app/util/img/image_open.h"
#include "app/util/img/jpg_chunks.h"

namespace app::task {
namespace {

namespace img = app::util::img;
using img::test_support::Bytes;
using img::test_support::MakeJPEG;
using img::test_support::MakePNG;
using img::test_support::TempDir;
using img::test_support::WriteFile;

// `jpeg` with `segments` placed right after SOI.
Bytes WithSegments(const Bytes& jpeg, const Bytes& segments) {
  // SOI is the two-byte marker that must open a JPEG, so the split at offset 2 keeps it first and
  // leaves the rest of the stream intact.
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), segments.begin(), segments.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

img::Dimensions SizeOf(const Bytes& jpeg) {
  // A decoding failure is recorded without ending the test, and the zero dimensions returned then
  // fail the caller's size check too.
  auto image = img::DecodeImage(jpeg);
  EXPECT_TRUE(image.has_value()) << image.error().Text();
  return image ? img::Dimensions{image->width, image->height} : img::Dimensions{};
}

class JpgResizeTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the folder starts empty; the file count in
  // the test without EXIF relies on that.
  TempDir dir_;
};

// The camera's EXIF segment (with its embedded thumbnail) comes first among the APP1 segments of
// the scaled file, byte for byte; the file written is the bytes returned.
TEST_F(JpgResizeTest, CarriesExifOverAsFirstApp1) {
  const img::fixture::ExifPayload exif = img::fixture::MakeExif({});
  const Bytes exif_segment = img::fixture::Seg(0xE1, exif.payload);
  // The source holds two APP1 segments, EXIF and then XMP, so the later count of one shows that
  // the XMP was dropped.
  const std::string in = dir_.Put(
      "camera.jpg",
      WithSegments(MakeJPEG(4000, 3000), img::fixture::Cat({exif_segment, img::fixture::Xmp()})));
  const std::string out = dir_.File("scaled.jpg");

  const img::BytesResult r = jpgResizePreserveExif(in, out, 800, 600);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(SizeOf(r.bytes).width, 800);
  EXPECT_EQ(SizeOf(r.bytes).height, 600);

  auto parsed = img::ParseJPGChunks(r.bytes);
  ASSERT_FALSE(parsed.err);
  const auto first = parsed.chunks.GetFirstApp1();
  ASSERT_TRUE(first.app1.has_value());
  EXPECT_EQ(first.app1->Key, "Exif");
  // The index counts positions in the whole chunk list, not among the APP1 segments alone.
  EXPECT_EQ(parsed.chunks.Chunks[first.index]->Bytes(), exif_segment);
  // Only the EXIF segment is carried over.
  int app1_count = 0;
  for (const auto& chunk : parsed.chunks.Chunks) app1_count += chunk->Type() == 0xE1;
  EXPECT_EQ(app1_count, 1);

  auto written = app::util::fs::ReadFile(out);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, r.bytes);
}

TEST_F(JpgResizeTest, WithoutExifTheScaledBytesAreUnchanged) {
  const std::string in = dir_.Put("plain.jpg", MakeJPEG(4000, 3000));
  const img::BytesResult r = jpgResizePreserveExif(in, "", 800, 600);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.bytes, app::util::epeg::Resize(in, "", 800, 600).bytes);
  EXPECT_EQ(SizeOf(r.bytes).width, 800);
  // Nothing written for an empty output path.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

TEST_F(JpgResizeTest, SizesAreClampedToTheSource) {
  const std::string in = dir_.Put("small.jpg", MakeJPEG(120, 90));
  // Twice the source size in both directions: 240x180 asked of 120x90 gives 120x90, while 0x0
  // below is raised to 1x1.
  const img::BytesResult grow = jpgResizePreserveExif(in, "", 240, 180);
  ASSERT_FALSE(grow.err);
  EXPECT_EQ(SizeOf(grow.bytes).width, 120);
  EXPECT_EQ(SizeOf(grow.bytes).height, 90);
  const img::BytesResult zero = jpgResizePreserveExif(in, "", 0, 0);
  ASSERT_FALSE(zero.err);
  EXPECT_EQ(SizeOf(zero.bytes).width, 1);
  EXPECT_EQ(SizeOf(zero.bytes).height, 1);
}

TEST_F(JpgResizeTest, FailuresWriteNothing) {
  // PNG data under a .jpg name, so the refusal has to come from the content and not the extension.
  const std::string png = dir_.Put("fake.jpg", MakePNG(16, 16));
  const std::string out = dir_.File("out.jpg");
  img::BytesResult r = jpgResizePreserveExif(png, out, 8, 8);
  EXPECT_EQ(r.err.Text(), "Epeg could not open image " + png);
  EXPECT_TRUE(r.bytes.empty());

  const std::string missing = dir_.File("missing.jpg");
  r = jpgResizePreserveExif(missing, out, 8, 8);
  EXPECT_TRUE(r.err.Text().starts_with("open " + missing + ": ")) << r.err.Text();
  EXPECT_TRUE(r.bytes.empty());

  Bytes cut = MakeJPEG(128, 128);
  // Half the data gets past opening but cannot be finished, hence ErrEncode instead of the
  // could-not-open text.
  cut.resize(cut.size() / 2);
  r = jpgResizePreserveExif(dir_.Put("cut.jpg", cut), out, 8, 8);
  EXPECT_EQ(r.err, app::util::epeg::ErrEncode);
  // All three calls shared this output path, so one check covers them.
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(JpgResizeTest, WriteErrorComesBackWithTheBytes) {
  const std::string in = dir_.Put("src.jpg", MakeJPEG(64, 64));
  // The parent folders don't exist, so scaling succeeds and the write fails; callers must look at
  // the error even when bytes are present.
  const img::BytesResult r = jpgResizePreserveExif(in, dir_.File("no/dir/out.jpg"), 32, 32);
  EXPECT_TRUE(r.err);
  EXPECT_NE(r.err, app::util::epeg::ErrEncode);
  EXPECT_EQ(SizeOf(r.bytes).width, 32);
}

}  // namespace
}  // namespace app::task
