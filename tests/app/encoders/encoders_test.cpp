// The encoders' exact command lines and outcome handling, with small scripts standing in for the
// encoders: each records its arguments and does just enough (copy, print, fail) for the case.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/base/settings.h"
#include "app/encoders/cjpeg.h"
#include "app/encoders/compress_png.h"
#include "app/encoders/compress_webp.h"
#include "app/encoders/execute.h"
#include "app/encoders/gifsicle.h"
#include "app/image/meta/jpg_chunks.h"
#include "support/img_test_support.h"

namespace app::encoders {
namespace {

using namespace test_support;
using image::codec::ImageFormat;

class EncodersTest : public testing::Test {
 protected:
  // Installs a stand-in encoder: it writes its arguments, one per line, to <name>.args, then runs
  // `body`.
  void Stub(const std::string& name, const std::string& body) {
    bin_.Stub(name, "printf '%s\\n' \"$@\" > '" + bin_.File(name + ".args") + "'\n" + body);
  }

  std::vector<std::string> ArgsOf(const std::string& name) {
    std::ifstream in(bin_.File(name + ".args"));
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    return args;
  }
  bool Ran(const std::string& name) { return std::filesystem::exists(bin_.File(name + ".args")); }
  Bytes Read(const std::string& path) { return ReadAll(path); }

  StubBinDir bin_;
  TempDir work_;
  LogCapture log_;
};

using Args = std::vector<std::string>;

// pngquant stand-in: copies IN to the --output= path.
constexpr const char* kQuantiseByCopy =
    "for a in \"$@\"; do case \"$a\" in --output=*) out=\"${a#--output=}\";; esac; done\n"
    "cp \"$1\" \"$out\"";

TEST_F(EncodersTest, PngQuantisesThenRecompressesByColourProfileOfTheSource) {
  Stub("pngquant-mod", kQuantiseByCopy);
  Stub("advpng", "");
  Stub("advdef", "");
  Bytes plain = MakePNG(4, 4);
  Bytes with_gama = InsertBefore(plain, "IDAT", MakeChunk("gAMA", std::string("\0\0\xb1\x8f", 4)));

  struct Case {
    Bytes source;
    std::string recompressor;
  };
  for (const Case& c : {Case{plain, "advpng"}, Case{with_gama, "advdef"}}) {
    std::filesystem::remove(bin_.File("advpng.args"));
    std::filesystem::remove(bin_.File("advdef.args"));
    std::string in = work_.File("in.png");
    std::string out = work_.File("out.png");
    WriteFile(in, c.source);
    Error error = CompressPng(bin_.Path(), in, out);
    EXPECT_FALSE(error) << error.Text();
    EXPECT_EQ(ArgsOf("pngquant-mod"), (Args{in, "--output=" + out, "--quality=10-98", "-f"}));
    EXPECT_EQ(ArgsOf(c.recompressor), (Args{"-z", "-3", out}));
    EXPECT_EQ(Ran("advpng") + Ran("advdef"), 1);
  }
}

TEST_F(EncodersTest, PngQualityOutOfReachCopiesTheSourceAndStillRecompresses) {
  Stub("pngquant-mod", "exit 99");
  Stub("advpng", "");
  std::string in = work_.File("in.png");
  std::string out = work_.File("out.png");
  Bytes source = MakePNG(3, 2);
  WriteFile(in, source);
  Error error = CompressPng(bin_.Path(), in, out);
  EXPECT_FALSE(error) << error.Text();
  EXPECT_EQ(Read(out), source);
  EXPECT_TRUE(Ran("advpng"));
}

TEST_F(EncodersTest, PngQuantiserFailureIsReturnedAndNothingElseRuns) {
  Stub("pngquant-mod", "echo 'libpng error' >&2; exit 2");
  Stub("advpng", "");
  std::string in = work_.File("in.png");
  WriteFile(in, MakePNG(2, 2));
  Error error = CompressPng(bin_.Path(), in, work_.File("out.png"));
  EXPECT_EQ(error.Text(), "exit status 2|libpng error\n");
  EXPECT_FALSE(Ran("advpng"));
}

TEST_F(EncodersTest, CjpegRunsTheFixedCommandAndStripsXmpFromItsOutput) {
  // The stand-in prints its input back, with a notice the warning list accepts.
  Stub("cjpeg-mod",
       "eval last=\\${$#}; cat \"$last\"; echo 'Corrupt JPEG data: 3 extraneous bytes' >&2");
  Bytes jpeg = MakeJPEG(8, 8);
  std::string xmp_payload = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + "<x:xmpmeta/>";
  Bytes xmp = {0xFF, 0xE1, 0, static_cast<std::uint8_t>(xmp_payload.size() + 2)};
  xmp.insert(xmp.end(), xmp_payload.begin(), xmp_payload.end());
  Bytes with_xmp = jpeg;
  with_xmp.insert(with_xmp.begin() + 2, xmp.begin(), xmp.end());
  std::string in = work_.File("in.jpg");
  WriteFile(in, with_xmp);

  auto result = DoCjpeg(bin_.Path(), in, kDefaultJpegQuality);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(ArgsOf("cjpeg-mod"), (Args{"-optimize", "-quant-baseline", "-quality", "67", "-sample",
                                       "1x1", "-quant-table", "3", in}));
  EXPECT_EQ(*result, jpeg);  // the XMP segment is gone, everything else is byte-identical

  std::string out = work_.File("out.jpg");
  EXPECT_FALSE(Cjpeg(bin_.Path(), in, out));
  EXPECT_EQ(Read(out), jpeg);
}

TEST_F(EncodersTest, CjpegFailureLeavesNoOutputFile) {
  Stub("cjpeg-mod", "echo 'Not a JPEG file' >&2; exit 1");
  std::string in = work_.File("in.jpg");
  WriteFile(in, ToBytes("not a jpeg"));
  std::string out = work_.File("out.jpg");
  testing::internal::CaptureStdout();
  Error error = Cjpeg(bin_.Path(), in, out);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(error.Text(), "exit status 1|Not a JPEG file\n");
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(printed, "DoCjpeg " + out + " err: exit status 1|Not a JPEG file\n\n");
}

TEST_F(EncodersTest, GifsicleArgumentsFollowTheOption) {
  Stub("gifsicle", "echo 'gifsicle: trailing garbage after GIF ignored' >&2");
  std::string in = work_.File("in.gif");
  struct Case {
    std::optional<GifOption> option;
    Args args;
  };
  const Case cases[] = {
      {std::nullopt, {"-O5", "--lossy=30", in}},
      {GifOption{.OutputPath = "/o.gif"}, {"-O5", "--lossy=30", "-o", "/o.gif", in}},
      {GifOption{.OutputPath = "/o.gif", .Width = 10, .Height = 20},
       {"-O5", "--lossy=30", "-o", "/o.gif", "--resize=10x20", in}},
      {GifOption{.OutputPath = "", .Width = 0, .Height = 20}, {"-O5", "--lossy=30", in}},
  };
  for (const Case& c : cases) {
    auto result = DoGifsicle(bin_.Path(), in, c.option);
    EXPECT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(ArgsOf("gifsicle"), c.args);
  }
}

TEST_F(EncodersTest, GifsicleResizePastTheLimitFailsBeforeItRuns) {
  Stub("gifsicle", "exit 0");
  const std::string in = work_.File("in.gif");
  const std::pair<std::int64_t, std::int64_t> sizes[] = {
      {20000, 20000}, {268435456, 1}, {65536, 65536}, {INT64_MAX, INT64_MAX}};
  for (auto [width, height] : sizes) {
    auto result = DoGifsicle(bin_.Path(), in, GifOption{"", width, height});
    ASSERT_FALSE(result.has_value()) << width << "x" << height;
    EXPECT_EQ(result.error().Text(), "target size " + std::to_string(width) + "x" +
                                         std::to_string(height) + " is too large");
    EXPECT_FALSE(Ran("gifsicle"));
  }
}

TEST_F(EncodersTest, WebpPicksTheEncoderAndModeByTheDetectedFormat) {
  Stub("cwebp", "echo 'Output: 1234 bytes' >&2");
  Stub("gif2webp", "echo 'Saved 99 bytes' >&2");
  std::string gif = work_.File("a.gif");
  std::string jpg = work_.File("a.jpg");
  std::string png = work_.File("a.png");
  WriteFile(gif, MakeGIF({.screen_width = 2, .screen_height = 2, .width = 2, .height = 2}));
  WriteFile(jpg, MakeJPEG(2, 2));
  WriteFile(png, MakePNG(2, 2));
  struct Case {
    std::string in;
    ImageFormat format;
    bool lossless;
    std::string encoder;
    Args args;
  };
  const Case cases[] = {
      {gif, ImageFormat::kGif, true, "gif2webp", {"-o", "/o.webp", "--", gif}},
      {gif, ImageFormat::kGif, false, "gif2webp", {"-lossy", "-o", "/o.webp", "--", gif}},
      {jpg, ImageFormat::kJpeg, false, "cwebp", {"-o", "/o.webp", "--", jpg}},
      {png, ImageFormat::kPng, true, "cwebp", {"-lossless", "-o", "/o.webp", "--", png}},
  };
  for (const Case& c : cases) {
    Error error = CompressWebp(bin_.Path(), c.format, c.in, "/o.webp", c.lossless);
    EXPECT_FALSE(error) << error.Text();
    EXPECT_EQ(ArgsOf(c.encoder), c.args);
  }
}

TEST_F(EncodersTest, WebpRefusesOtherFormatsWithoutRunningAnything) {
  Stub("cwebp", "");
  std::string bmp = work_.File("a.bmp");
  WriteFile(bmp, MakeBMP(2, 2));
  Error error = CompressWebp(bin_.Path(), ImageFormat::kBmp, bmp, work_.File("o.webp"), false);
  EXPECT_EQ(error.Text(), "unsupported format for webp compressions");
  EXPECT_FALSE(Ran("cwebp"));
}

TEST(PathArgTest, OnlyRelativePathsWithALeadingDashChange) {
  EXPECT_EQ(PathArg("-x.png"), "./-x.png");
  EXPECT_EQ(PathArg("/a/-x.png"), "/a/-x.png");
  EXPECT_EQ(PathArg("a b.png"), "a b.png");
}

}  // namespace
}  // namespace app::encoders
