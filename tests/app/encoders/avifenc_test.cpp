// The AVIF encoder's command lines, with a script standing in for avifenc: the settings, the
// chroma of JPEG sources, a JPEG's EXIF orientation turned into the AVIF's own transforms, a GIF
// handed over as a PNG of its first frame (and that file gone afterwards), formats refused.
#include "app/encoders/avifenc.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/encoders/core_share.h"
#include "app/image/codec/decode.h"
#include "support/exif_fixture.h"
#include "support/img_test_support.h"

namespace app::encoders {
namespace {

using namespace test_support;
using image::codec::ImageFormat;
using Args = std::vector<std::string>;

// A JPEG whose EXIF block says `orientation` (little- or big-endian TIFF).
Bytes JpegWithOrientation(std::uint16_t orientation, bool big_endian = false) {
  exif_fixture::TiffBuilder tiff(big_endian);
  tiff.SetFirstIfd(tiff.AddIfd({tiff.Short(0x0112, orientation)}));
  return exif_fixture::WithSegments(MakeJPEG(8, 8), {exif_fixture::ExifSegment(tiff.bytes())});
}

class AvifencTest : public testing::Test {
 protected:
  // avifenc stand-in: records its arguments, copies its input (the next-to-last argument) to
  // "<bin>/seen" and writes "AVIF" to its output (the last), or fails with `exit_code`.
  void StubAvifenc(int exit_code = 0) {
    bin_.Stub("avifenc", "printf '%s\\n' \"$@\" > '" + bin_.File("args") +
                             "'\neval out=\\${$#}\neval in=\\${$(($# - 1))}\ncp \"$in\" '" +
                             bin_.File("seen") + "'\nprintf AVIF > \"$out\"\nexit " +
                             std::to_string(exit_code));
  }
  Args Ran() {
    std::ifstream in(bin_.File("args"));
    Args args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }
  static Args Settings() {
    const std::string q = std::to_string(kAvifQuantizer);
    // Nothing else runs: the encoder's share is every core (two at least: the bytes must not
    // depend on the share).
    const std::string threads = std::to_string(std::max(2u, EncoderCores().Cores()));
    return {"-j", threads,       "-s",          std::to_string(kAvifSpeed), "--min", q, "--max", q,
            "-a", "enable-qm=1", "--ignore-xmp"};
  }
  static Args Concat(Args a, const Args& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  StubBinDir bin_;
  TempDir work_;
  LogCapture log_;
};

TEST_F(AvifencTest, JpegKeepsHalfResolutionChromaAndShowsItsOrientation) {
  StubAvifenc();
  const struct {
    Bytes jpeg;
    Args transforms;
  } cases[] = {
      {MakeJPEG(8, 8), {}},  // no EXIF at all
      {JpegWithOrientation(1), {}},
      {JpegWithOrientation(2), {"--imir", "1"}},
      {JpegWithOrientation(3), {"--irot", "2"}},
      {JpegWithOrientation(4), {"--imir", "0"}},
      {JpegWithOrientation(5), {"--irot", "1", "--imir", "0"}},
      {JpegWithOrientation(6), {"--irot", "3"}},
      {JpegWithOrientation(6, /*big_endian=*/true), {"--irot", "3"}},
      {JpegWithOrientation(7), {"--irot", "3", "--imir", "0"}},
      {JpegWithOrientation(8), {"--irot", "1"}},
      {JpegWithOrientation(9), {}},  // no such orientation: shown as stored
      {JpegWithOrientation(0), {}},
  };
  const std::string in = work_.File("in.jpg");
  const std::string out = work_.File("out.avif");
  for (const auto& c : cases) {
    WriteFile(in, c.jpeg);
    Error error = CompressAvif(bin_.Path(), ImageFormat::kJpeg, in, out);
    ASSERT_FALSE(error) << error.Text();
    EXPECT_EQ(Ran(),
              Concat(Concat(Settings(), {"-y", "420"}), Concat(c.transforms, {"--", in, out})))
        << ::testing::PrintToString(c.transforms);
    EXPECT_EQ(ToText(ReadAll(out)), "AVIF");
  }
}

TEST_F(AvifencTest, PngGoesAsItIs) {
  StubAvifenc();
  const std::string in = work_.Put("in.png", MakePNG(4, 3));
  const std::string out = work_.File("out.avif");
  ASSERT_FALSE(CompressAvif(bin_.Path(), ImageFormat::kPng, in, out));
  EXPECT_EQ(Ran(), Concat(Settings(), {"--", in, out}));
}

// The encoder reads no GIF: it gets the first frame as a PNG beside the output, which is gone
// afterwards whether the encoder succeeded or not.
TEST_F(AvifencTest, GifGoesAsAPngOfItsFirstFrameThatIsRemovedAfterwards) {
  const std::string in = work_.Put(
      "in.gif",
      MakeGIF(
          {.screen_width = 6, .screen_height = 5, .width = 6, .height = 5, .second_frame = false}));
  const std::string out = work_.File("out.avif");
  for (int exit_code : {0, 1}) {
    SCOPED_TRACE(exit_code);
    std::filesystem::remove(bin_.File("seen"));
    StubAvifenc(exit_code);
    Error error = CompressAvif(bin_.Path(), ImageFormat::kGif, in, out);
    EXPECT_EQ(static_cast<bool>(error), exit_code != 0) << error.Text();
    EXPECT_EQ(Ran(), Concat(Settings(), {"--", out + ".png", out}));
    EXPECT_FALSE(std::filesystem::exists(out + ".png"));
    const Bytes seen = ReadAll(bin_.File("seen"));
    ASSERT_EQ(image::codec::SniffDecodable(seen), ImageFormat::kPng);
    auto frame = image::codec::DecodeImage(seen);
    ASSERT_TRUE(frame.has_value()) << frame.error().Text();
    EXPECT_EQ(frame->width, 6);
    EXPECT_EQ(frame->height, 5);
    const auto colour = GifColour(GifIndex(2, 1));
    const std::uint8_t* pixel = frame->pixels.data() + (1 * 6 + 2) * 4;
    EXPECT_EQ((std::array{pixel[0], pixel[1], pixel[2], pixel[3]}),
              (std::array<std::uint8_t, 4>{colour[0], colour[1], colour[2], 255}));
  }
}

TEST_F(AvifencTest, OtherFormatsAndUnreadableGifsRunNothing) {
  StubAvifenc();
  const std::string bmp = work_.Put("a.bmp", MakeBMP(2, 2));
  EXPECT_EQ(CompressAvif(bin_.Path(), ImageFormat::kBmp, bmp, work_.File("o.avif")).Text(),
            "unsupported format for avif compressions");
  const std::string broken = work_.Put("broken.gif", ToBytes("GIF89a"));
  EXPECT_TRUE(CompressAvif(bin_.Path(), ImageFormat::kGif, broken, work_.File("o.avif")));
  EXPECT_FALSE(std::filesystem::exists(bin_.File("args")));
  EXPECT_FALSE(std::filesystem::exists(work_.File("o.avif.png")));
}

TEST_F(AvifencTest, EncoderFailureIsItsOwnText) {
  bin_.Stub("avifenc", "echo 'Cannot determine input file format' >&2\nexit 1");
  const std::string in = work_.Put("in.png", MakePNG(2, 2));
  EXPECT_EQ(CompressAvif(bin_.Path(), ImageFormat::kPng, in, work_.File("o.avif")).Text(),
            "exit status 1|Cannot determine input file format\n");
}

}  // namespace
}  // namespace app::encoders
