// Segment editing on real JPEG files made by libjpeg-turbo: unedited lists write back byte for
// byte, and the edits of the JPEG encoder wrapper and the resizer leave a stream that decodes to
// the same pixels.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/image/meta/jpg_chunks.h"
#include "app/image/meta/tiff.h"
#include "support/jpeg_fixture.h"

namespace app::image::meta {
namespace {

using tiff::parseTiff;

using namespace jpeg_fixture;  // NOLINT

struct TjHandle {
  explicit TjHandle(tjhandle h) : handle(h) {}
  ~TjHandle() {
    if (handle != nullptr) tjDestroy(handle);
  }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
  tjhandle handle;
};

ByteVec Encode(int width, int height, int subsamp, int flags) {
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width * height * 3));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = &rgb[static_cast<std::size_t>((y * width + x) * 3)];
      p[0] = static_cast<unsigned char>(x * 255 / std::max(1, width - 1));
      p[1] = static_cast<unsigned char>(y * 255 / std::max(1, height - 1));
      p[2] = static_cast<unsigned char>((x * y) & 0xFF);
    }
  }
  TjHandle tj(tjInitCompress());
  unsigned char* out = nullptr;
  unsigned long size = 0;
  if (tjCompress2(tj.handle, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, subsamp, 85,
                  flags) != 0) {
    ADD_FAILURE() << "tjCompress2: " << tjGetErrorStr2(tj.handle);
    tjFree(out);
    return {};
  }
  ByteVec jpeg(out, out + size);
  tjFree(out);
  return jpeg;
}

// The decoded RGB pixels, or none when the stream does not decode cleanly (warnings included).
std::optional<ByteVec> Decode(const ByteVec& jpeg) {
  TjHandle tj(tjInitDecompress());
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.handle, jpeg.data(), jpeg.size(), &width, &height, &subsamp,
                          &colorspace) != 0) {
    return std::nullopt;
  }
  ByteVec rgb(static_cast<std::size_t>(width * height * 3));
  if (tjDecompress2(tj.handle, jpeg.data(), jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB,
                    TJFLAG_STOPONWARNING) != 0) {
    return std::nullopt;
  }
  return rgb;
}

bool Contains(const ByteVec& haystack, const ByteVec& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// The key/value view of an XMP segment.
APP1 XmpView() {
  const ByteVec segment = Xmp();
  return *JPGChunk({0xFF, 0xE1}, {}, ByteVec(segment.begin() + 4, segment.end())).App1();
}

struct EncodeCase {
  const char* name;
  int width, height, subsamp, flags;
};

class JpegRoundTripTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(JpegRoundTripTest, UneditedListWritesBackByteForByte) {
  const EncodeCase& c = GetParam();
  const ByteVec jpeg = Encode(c.width, c.height, c.subsamp, c.flags);
  ASSERT_FALSE(jpeg.empty());
  auto parsed = ParseJPGChunks(jpeg);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
  const auto& chunks = parsed->Chunks;
  ASSERT_GE(chunks.size(), 4u);
  EXPECT_EQ(chunks.front()->Type(), 0xD8);
  // The list ends with the header of the first scan; the tail holds the rest and EOI.
  EXPECT_EQ(chunks.back()->Type(), 0xDA);
  EXPECT_TRUE(std::ranges::none_of(chunks, [](const auto& s) { return s->Type() == 0xD9; }));
  auto written = parsed->Bytes();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ((*written), jpeg);
}

INSTANTIATE_TEST_SUITE_P(
    Encodings, JpegRoundTripTest,
    ::testing::Values(EncodeCase{"OnePixel", 1, 1, TJSAMP_444, 0},
                      EncodeCase{"Subsampled420", 33, 17, TJSAMP_420, 0},
                      EncodeCase{"Gray", 16, 16, TJSAMP_GRAY, 0},
                      EncodeCase{"Progressive", 40, 24, TJSAMP_422, TJFLAG_PROGRESSIVE}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return info.param.name; });

// What the resizer and then the JPEG encoder wrapper do: carry the source's EXIF segment (with
// its embedded thumbnail) into a fresh JPEG, then strip XMP and the thumbnail from the result.
TEST(JpegEdits, ExifCarriedOverThenThumbnailAndXmpStripped) {
  const ByteVec source_pixels_jpeg = Encode(48, 32, TJSAMP_420, 0);
  const ByteVec thumbnail = Encode(8, 8, TJSAMP_444, 0);
  ExifLayout layout;
  layout.big_endian = true;
  layout.ifd0_tags = 5;
  layout.ifd1_tags = 6;
  layout.thumbnail = thumbnail;
  const ExifPayload exif = MakeExif(layout);

  // A source file with APP0, XMP and EXIF: the EXIF view is what the resizer carries over.
  auto source = ParseJPGChunks(source_pixels_jpeg);
  ASSERT_TRUE(source.has_value());
  source->SetFirstApp1(*JPGChunk({0xFF, 0xE1}, {}, exif.payload).App1());
  source->SetFirstApp1(XmpView());
  const ByteVec source_file = source->Bytes().value();
  ASSERT_TRUE(Decode(source_file).has_value());

  auto reread = ParseJPGChunks(source_file);
  ASSERT_TRUE(reread.has_value());
  std::shared_ptr<JPGChunk> exif_segment = reread->GetExif();
  ASSERT_NE(exif_segment, nullptr);
  std::optional<APP1> carried = exif_segment->App1();
  ASSERT_TRUE(carried.has_value());

  const ByteVec resized = Encode(24, 16, TJSAMP_420, 0);
  const std::optional<ByteVec> resized_pixels = Decode(resized);
  ASSERT_TRUE(resized_pixels.has_value());
  auto target = ParseJPGChunks(resized);
  ASSERT_TRUE(target.has_value());
  target->SetFirstApp1(*carried);
  auto with_exif = target->Bytes();
  ASSERT_TRUE(with_exif.has_value());
  EXPECT_TRUE(Contains((*with_exif), thumbnail));
  EXPECT_EQ(Decode((*with_exif)), resized_pixels);
  // The carried segment sits right after SOI, ahead of APP0.
  EXPECT_EQ(ByteVec(with_exif->begin() + 2, with_exif->begin() + 4), (ByteVec{0xFF, 0xE1}));

  // The encoder wrapper's pass, with an XMP segment added to the encoder's output as well.
  auto encoded = ParseJPGChunks((*with_exif));
  ASSERT_TRUE(encoded.has_value());
  encoded->SetFirstApp1(XmpView());
  auto pass = ParseJPGChunks(encoded->Bytes().value());
  ASSERT_TRUE(pass.has_value());
  pass->StripXMP();
  std::string out;
  Error err = pass->StripThumbnail(Collect(out));
  ASSERT_FALSE(err) << err.Text();
  auto result = pass->Bytes();
  ASSERT_TRUE(result.has_value());

  EXPECT_FALSE(Contains((*result), Str("http://ns.adobe.com/")));
  EXPECT_FALSE(Contains((*result), thumbnail));
  EXPECT_EQ(Decode((*result)), resized_pixels);
  EXPECT_EQ(result->size(), with_exif->size() - (exif.payload.size() - 6 - exif.ifd1_offset));

  std::shared_ptr<JPGChunk> stripped = pass->GetExif();
  ASSERT_NE(stripped, nullptr);
  ByteVec tiff(stripped->Data().begin() + 6, stripped->Data().end());
  auto walk = parseTiff(tiff);
  ASSERT_TRUE(walk.has_value()) << walk.error().Text();
  ASSERT_EQ(walk->Ifds.size(), 1u);
  EXPECT_EQ(walk->Ifds[0].TagCount, 5);
  EXPECT_EQ(out, "get exif " + std::to_string(exif.payload.size() + 4) + "\nget exif after " +
                     std::to_string(exif.ifd1_offset + 10) + "\n");
}

}  // namespace
}  // namespace app::image::meta
