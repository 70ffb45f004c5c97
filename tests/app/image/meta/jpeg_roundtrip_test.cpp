// Segment editing on real JPEG files made by libjpeg-turbo: unedited lists write back byte for
// byte, and the edits of the JPEG encoder wrapper and the resizer leave a stream that decodes to
// the same pixels.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/image/meta/jpg_chunks.h"
#include "app/image/meta/tiff_chain.h"
#include "support/jpeg_fixture.h"

namespace app::image::meta {
namespace {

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
  ParseResult parsed = ParseJPGChunks(jpeg);
  ASSERT_FALSE(parsed.err) << parsed.err.Text();
  const auto& chunks = parsed.chunks.Chunks;
  ASSERT_GE(chunks.size(), 4u);
  EXPECT_EQ(chunks.front()->Type(), 0xD8);
  // The list ends with the header of the first scan; the tail holds the rest and EOI.
  EXPECT_EQ(chunks.back()->Type(), 0xDA);
  EXPECT_EQ(parsed.chunks.Next([](const JPGChunk& s) { return s.Type() == 0xD9; }).index, -1);
  BytesResult written = parsed.chunks.Bytes();
  ASSERT_FALSE(written.err);
  EXPECT_EQ(written.bytes, jpeg);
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
  ParseResult source = ParseJPGChunks(source_pixels_jpeg);
  ASSERT_FALSE(source.err);
  source.chunks.SetFirstApp1(*JPGChunk({0xFF, 0xE1}, {}, exif.payload).App1());
  source.chunks.SetFirstApp1(XmpView());
  const ByteVec source_file = source.chunks.Bytes().bytes;
  ASSERT_TRUE(Decode(source_file).has_value());

  ParseResult reread = ParseJPGChunks(source_file);
  ASSERT_FALSE(reread.err);
  std::shared_ptr<JPGChunk> exif_segment = reread.chunks.GetExif();
  ASSERT_NE(exif_segment, nullptr);
  std::optional<APP1> carried = exif_segment->App1();
  ASSERT_TRUE(carried.has_value());

  const ByteVec resized = Encode(24, 16, TJSAMP_420, 0);
  const std::optional<ByteVec> resized_pixels = Decode(resized);
  ASSERT_TRUE(resized_pixels.has_value());
  ParseResult target = ParseJPGChunks(resized);
  ASSERT_FALSE(target.err);
  target.chunks.SetFirstApp1(*carried);
  BytesResult with_exif = target.chunks.Bytes();
  ASSERT_FALSE(with_exif.err);
  EXPECT_TRUE(Contains(with_exif.bytes, thumbnail));
  EXPECT_EQ(Decode(with_exif.bytes), resized_pixels);
  // The carried segment sits right after SOI, ahead of APP0.
  EXPECT_EQ(ByteVec(with_exif.bytes.begin() + 2, with_exif.bytes.begin() + 4),
            (ByteVec{0xFF, 0xE1}));

  // The encoder wrapper's pass, with an XMP segment added to the encoder's output as well.
  ParseResult encoded = ParseJPGChunks(with_exif.bytes);
  ASSERT_FALSE(encoded.err);
  encoded.chunks.SetFirstApp1(XmpView());
  ParseResult pass = ParseJPGChunks(encoded.chunks.Bytes().bytes);
  ASSERT_FALSE(pass.err);
  pass.chunks.StripXMP();
  std::ostringstream out;
  Error err = pass.chunks.StripThumbnail(out);
  ASSERT_FALSE(err) << err.Text();
  BytesResult result = pass.chunks.Bytes();
  ASSERT_FALSE(result.err);

  EXPECT_FALSE(Contains(result.bytes, Str("http://ns.adobe.com/")));
  EXPECT_FALSE(Contains(result.bytes, thumbnail));
  EXPECT_EQ(Decode(result.bytes), resized_pixels);
  EXPECT_EQ(result.bytes.size(),
            with_exif.bytes.size() - (exif.payload.size() - 6 - exif.ifd1_offset));

  std::shared_ptr<JPGChunk> stripped = pass.chunks.GetExif();
  ASSERT_NE(stripped, nullptr);
  ByteVec tiff(stripped->Data().begin() + 6, stripped->Data().end());
  TiffResult walk = parseTiff(tiff);
  ASSERT_FALSE(walk.err) << walk.err.Text();
  ASSERT_EQ(walk.tiff.Ifds.size(), 1u);
  EXPECT_EQ(walk.tiff.Ifds[0].TagCount, 5);
  EXPECT_EQ(out.str(), "get exif " + std::to_string(exif.payload.size() + 4) + "\nget exif after " +
                           std::to_string(exif.ifd1_offset + 10) + "\n");
}

}  // namespace
}  // namespace app::image::meta
