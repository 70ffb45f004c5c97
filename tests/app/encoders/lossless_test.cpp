// The lossless encoders' command lines, with scripts standing in for the encoders: jpegtran
// (coefficients kept, then the metadata trim of every JPEG the service writes; any complaint
// fails), the PNG recompression without the quantiser, gifsicle without its lossy step.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/encoders/compress_png.h"
#include "app/encoders/gifsicle.h"
#include "app/encoders/jpegtran.h"
#include "support/exif_fixture.h"
#include "support/img_test_support.h"

namespace app::encoders {
namespace {

using namespace test_support;
using Args = std::vector<std::string>;

class LosslessEncodersTest : public testing::Test {
 protected:
  // A stand-in that records its arguments in <name>.args, then runs `body`.
  void Stub(const std::string& name, const std::string& body) {
    bin_.Stub(name, "printf '%s\\n' \"$@\" > '" + bin_.File(name + ".args") + "'\n" + body);
  }
  Args ArgsOf(const std::string& name) {
    std::ifstream in(bin_.File(name + ".args"));
    Args args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }
  bool Ran(const std::string& name) { return std::filesystem::exists(bin_.File(name + ".args")); }

  StubBinDir bin_;
  TempDir work_;
  LogCapture log_;
};

// The stand-in prints its input back: what the service writes is the input less its XMP and its
// EXIF thumbnail, EXIF itself kept.
TEST_F(LosslessEncodersTest, JpegtranKeepsTheDataAndTrimsTheMetadata) {
  Stub("jpegtran", "eval last=\\${$#}; cat \"$last\"");
  const Bytes thumbnail = MakeJPEG(4, 4);
  exif_fixture::CameraExif exif(thumbnail);
  const Bytes jpeg = MakeJPEG(16, 8);
  const Bytes source = exif_fixture::WithSegments(
      jpeg, {exif_fixture::ExifSegment(exif.tiff.bytes()), exif_fixture::XmpSegment()});
  const std::string in = work_.Put("in.jpg", source);
  const std::string out = work_.File("out.jpg");

  Error error = Jpegtran(bin_.Path(), in, out);
  ASSERT_FALSE(error) << error.Text();
  EXPECT_EQ(ArgsOf("jpegtran"), (Args{"-optimize", "-progressive", "-copy", "all", in}));
  const Bytes written = ReadAll(out);
  const auto contains = [&written](std::string_view text) {
    return std::search(written.begin(), written.end(), text.begin(), text.end()) != written.end();
  };
  EXPECT_FALSE(contains("http://ns.adobe.com/xap/1.0/")) << "XMP kept";
  EXPECT_TRUE(contains(std::string_view("Exif\0\0", 6))) << "EXIF lost";
  EXPECT_TRUE(contains("Camera 01")) << "EXIF lost";
  // The thumbnail's bytes are gone with it; the image data after the header is the source's.
  EXPECT_EQ(std::search(written.begin(), written.end(), thumbnail.begin(), thumbnail.end()),
            written.end());
  EXPECT_LT(written.size(), source.size());
  EXPECT_TRUE(std::equal(jpeg.end() - 64, jpeg.end(), written.end() - 64));
}

// A warning means the source did not read cleanly: no promise of equal pixels can be made, so it
// is a failure and nothing is written.
TEST_F(LosslessEncodersTest, JpegtranComplaintFailsAndWritesNothing) {
  const std::string in = work_.Put("in.jpg", MakeJPEG(8, 8));
  const std::string out = work_.File("out.jpg");
  const struct {
    std::string body, error;
  } cases[] = {
      {"eval last=\\${$#}; cat \"$last\"; echo 'Corrupt JPEG data: 3 extraneous bytes' >&2",
       "Corrupt JPEG data: 3 extraneous bytes\n"},
      {"echo 'Premature end of JPEG file' >&2; exit 2",
       "exit status 2|Premature end of JPEG file\n"},
  };
  for (const auto& c : cases) {
    Stub("jpegtran", c.body);
    EXPECT_EQ(Jpegtran(bin_.Path(), in, out).Text(), c.error);
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

TEST_F(LosslessEncodersTest, PngIsRecompressedWithoutTheQuantiser) {
  Stub("pngquant-mod", "exit 0");
  Stub("advpng", "");
  Stub("advdef", "");
  const Bytes plain = MakePNG(4, 4);
  const Bytes with_iccp =
      InsertBefore(plain, "IDAT", MakeChunk("iCCP", std::string("p\0\0x\x9c\x03\0\0\0\0\1", 11)));
  const struct {
    Bytes source;
    std::string recompressor;
  } cases[] = {{plain, "advpng"}, {with_iccp, "advdef"}};
  for (const auto& c : cases) {
    std::filesystem::remove(bin_.File("advpng.args"));
    std::filesystem::remove(bin_.File("advdef.args"));
    const std::string in = work_.Put("in.png", c.source);
    const std::string out = work_.File("out.png");
    Error error = CompressPngLossless(bin_.Path(), in, out);
    ASSERT_FALSE(error) << error.Text();
    EXPECT_EQ(ReadAll(out), c.source);  // the stand-ins change nothing
    EXPECT_EQ(ReadAll(in), c.source);
    EXPECT_EQ(ArgsOf(c.recompressor), (Args{"-z", "-3", out}));
    EXPECT_EQ(Ran("advpng") + Ran("advdef"), 1);
    EXPECT_FALSE(Ran("pngquant-mod"));
  }
}

TEST_F(LosslessEncodersTest, PngRecompressorFailureIsReturned) {
  Stub("advpng", "echo 'Error reading' >&2; exit 1");
  const std::string in = work_.Put("in.png", MakePNG(2, 2));
  EXPECT_EQ(CompressPngLossless(bin_.Path(), in, work_.File("out.png")).Text(),
            "exit status 1|Error reading\n");
}

TEST_F(LosslessEncodersTest, GifsicleWithoutTheLossyStep) {
  Stub("gifsicle", "while [ \"$1\" != -o ]; do shift; done\nprintf GIF89a > \"$2\"");
  const std::string in = work_.File("in.gif");
  const std::string out = work_.File("o.gif");
  auto result = DoGifsicle(bin_.Path(), in, GifOption{.OutputPath = out, .Lossless = true});
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(ArgsOf("gifsicle"), (Args{"-O5", "-o", out, in}));
}

}  // namespace
}  // namespace app::encoders
