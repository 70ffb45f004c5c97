// The encoders' exact command lines and outcome handling, with small scripts standing in for the
// encoders: each records its arguments and does just enough (copy, print, fail) for the case.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <type_traits>

#include "app/base/settings.h"
#include "app/encoders/cjpeg.h"
#include "app/encoders/compress_png.h"
#include "app/encoders/compress_webp.h"
#include "app/encoders/execute.h"
#include "app/encoders/gifsicle.h"
#include "app/encoders/no_output.h"
#include "app/image/meta/jpg_chunks.h"
#include "support/img_test_support.h"

namespace app::encoders {
namespace {

using namespace test_support;

// Runs the real wrappers against shell scripts. Each stub leaves its argument list in a file
// beside it, and the tests read that file to learn both whether a program was started and with
// what. Nothing clears these records between two runs in one test, so a loop that asks Ran must
// delete them itself.
class EncodersTest : public testing::Test {
 protected:
  // Installs a stand-in encoder: it writes its arguments, one per line, to <name>.args, then runs
  // `body`.
  void Stub(const std::string& name, const std::string& body) {
    // The record is written before the body runs, so it exists even when the body fails or shifts
    // its arguments away. The file is truncated each time and holds the latest run only. An empty
    // body leaves the script with printf's status, 0, so a stub made with "" succeeds and writes
    // nothing else.
    bin_.Stub(name, "printf '%s\\n' \"$@\" > '" + bin_.File(name + ".args") + "'\n" + body);
  }

  // A program that never ran gives an empty list rather than an error, so a comparison with a
  // non-empty list fails as it should. An argument containing a line break would come back as two.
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
  // The explicit length of 4 matters: the data starts with NUL bytes, and without it the string
  // would end up empty. The chunk goes before IDAT, where PNG requires gAMA to be.
  Bytes with_gama = InsertBefore(plain, "IDAT", MakeChunk("gAMA", std::string("\0\0\xb1\x8f", 4)));

  struct Case {
    Bytes source;
    std::string recompressor;
  };
  for (const Case& c : {Case{plain, "advpng"}, Case{with_gama, "advdef"}}) {
    // Both records must go before each case. Otherwise advpng's record from the first case would
    // still be there in the second, and the sum below would be 2.
    std::filesystem::remove(bin_.File("advpng.args"));
    std::filesystem::remove(bin_.File("advdef.args"));
    std::string in = work_.File("in.png");
    std::string out = work_.File("out.png");
    WriteFile(in, c.source);
    Error error = CompressPng(bin_.Path(), in, out);
    EXPECT_FALSE(error) << error.Text();
    EXPECT_EQ(ArgsOf("pngquant-mod"), (Args{in, "--output=" + out, "--quality=10-98", "-f"}));
    EXPECT_EQ(ArgsOf(c.recompressor), (Args{"-z", "-3", out}));
    // Adding the two bools counts the recompressors that ran: exactly one, so the other was not
    // started as well.
    EXPECT_EQ(Ran("advpng") + Ran("advdef"), 1);
  }
}

TEST_F(EncodersTest, PngQualityOutOfReachCopiesTheSourceAndStillRecompresses) {
  // Exit status 99 is pngquant's way of saying it cannot reach the minimum quality, and
  // CompressPng does not treat it as a failure. This stub writes no file and advpng's leaves the
  // file alone, so the bytes found in the output can only be the copy of the source.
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
  // Unlike 99, status 2 ends the whole compression. The error text is the exit status, a bar, then
  // standard error as it came, including the newline that echo adds.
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
  // The NUL is appended as a character of its own, because inside the literal it would cut the
  // string short there.
  std::string xmp_payload = std::string("http://ns.adobe.com/xap/1.0/") + '\0' + "<x:xmpmeta/>";
  // An APP1 segment is the marker FF E1 and a big-endian length that counts its own two bytes but
  // not the marker. Here the payload is 28 + 1 + 12 = 41 bytes, so the length is 43. The high byte
  // is fixed at 0, which holds only while the payload stays below 254 bytes.
  Bytes xmp = {0xFF, 0xE1, 0, static_cast<std::uint8_t>(xmp_payload.size() + 2)};
  xmp.insert(xmp.end(), xmp_payload.begin(), xmp_payload.end());
  Bytes with_xmp = jpeg;
  // Offset 2 is just past the two-byte SOI marker, the first place where a segment may stand.
  with_xmp.insert(with_xmp.begin() + 2, xmp.begin(), xmp.end());
  std::string in = work_.File("in.jpg");
  WriteFile(in, with_xmp);

  auto result = DoCjpeg(bin_.Path(), in, kDefaultJpegQuality);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(ArgsOf("cjpeg-mod"), (Args{"-optimize", "-quant-baseline", "-quality", "67", "-sample",
                                       "1x1", "-quant-table", "3", in}));
  EXPECT_EQ(*result, jpeg);  // the XMP segment is gone, everything else is byte-identical

  std::string out = work_.File("out.jpg");
  // The same stub serves the variant that writes a file, so the XMP has to be gone from the file
  // as well as from the bytes in memory.
  EXPECT_FALSE(Cjpeg(bin_.Path(), in, out));
  EXPECT_EQ(Read(out), jpeg);
}

TEST_F(EncodersTest, CjpegFailureLeavesNoOutputFile) {
  Stub("cjpeg-mod", "echo 'Not a JPEG file' >&2; exit 1");
  std::string in = work_.File("in.jpg");
  WriteFile(in, ToBytes("not a jpeg"));
  std::string out = work_.File("out.jpg");
  // Cjpeg reports its failure on standard output too. The capture has to start before the call and
  // end before the checks, so that their own messages are not swallowed.
  testing::internal::CaptureStdout();
  Error error = Cjpeg(bin_.Path(), in, out);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(error.Text(), "exit status 1|Not a JPEG file\n");
  EXPECT_FALSE(std::filesystem::exists(out));
  // The line names the output path, not the input. It ends in two newlines: one belongs to the
  // encoder's message, the other ends the printed line.
  EXPECT_EQ(printed, "DoCjpeg " + out + " err: exit status 1|Not a JPEG file\n\n");
}

// gifsicle stand-in: writes "GIF89a" to the path after -o, or to standard output without one.
constexpr const char* kGifsicleWritesOutput =
    "out=\nwhile [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=\"$2\"; shift; done\n"
    "if [ -n \"$out\" ]; then printf GIF89a > \"$out\"; else printf GIF89a; fi";

TEST_F(EncodersTest, GifsicleArgumentsFollowTheOption) {
  // The notice goes to standard error on every run while the script still exits 0, so each case
  // also shows that a warning neither fails the run nor gets into the returned bytes.
  Stub("gifsicle", std::string("echo 'gifsicle: trailing garbage after GIF ignored' >&2\n") +
                       kGifsicleWritesOutput);
  std::string in = work_.File("in.gif");
  std::string out = work_.File("o.gif");
  struct Case {
    std::optional<GifOption> option;
    Args args;
  };
  // The last case shows what counts as unset: an empty OutputPath adds no -o, and a width of 0
  // drops the resize although the height is 20. Its command is the same as with no option at all.
  const Case cases[] = {
      {std::nullopt, {"-O5", "--lossy=30", in}},
      {GifOption{.OutputPath = out}, {"-O5", "--lossy=30", "-o", out, in}},
      {GifOption{.OutputPath = out, .Width = 10, .Height = 20},
       {"-O5", "--lossy=30", "-o", out, "--resize=10x20", in}},
      {GifOption{.OutputPath = "", .Width = 0, .Height = 20}, {"-O5", "--lossy=30", in}},
  };
  for (const Case& c : cases) {
    auto result = DoGifsicle(bin_.Path(), in, c.option);
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(ArgsOf("gifsicle"), c.args);
    // The GIF comes back in memory only without an output path.
    const bool toFile = c.option && !c.option->OutputPath.empty();
    EXPECT_EQ(ToText(*result), toFile ? "" : "GIF89a");
  }
}

TEST_F(EncodersTest, GifsicleResizePastTheLimitFailsBeforeItRuns) {
  Stub("gifsicle", "exit 0");
  const std::string in = work_.File("in.gif");
  // The sizes also catch a limit check that multiplies carelessly. 65536 x 65536 is 2^32, which
  // wraps to 0 in 32 bits, and INT64_MAX squared wraps to 1 in 64 bits; either product would look
  // small enough to pass.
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
  // Each writes a few bytes to the path after -o.
  const std::string writes = "\nwhile [ \"$1\" != -o ]; do shift; done\nprintf RIFF > \"$2\"";
  // The body shifts until -o is the first argument, which makes the second one the output path
  // wherever the options before it end.
  Stub("cwebp", "echo 'Output: 1234 bytes' >&2" + writes);
  Stub("gif2webp", "echo 'Saved 99 bytes' >&2" + writes);
  const std::string out = work_.File("o.webp");
  std::string gif = work_.File("a.gif");
  std::string jpg = work_.File("a.jpg");
  std::string png = work_.File("a.png");
  WriteFile(gif, MakeGIF({.screen_width = 2, .screen_height = 2, .width = 2, .height = 2}));
  WriteFile(jpg, MakeJPEG(2, 2));
  WriteFile(png, MakePNG(2, 2));
  struct Case {
    std::string in;
    std::string format;
    bool lossless;
    std::string encoder;
    Args args;
  };
  // The mode flags are opposites: gif2webp is lossless unless given -lossy, while cwebp is lossy
  // unless given -lossless. So lossless adds a flag for the PNG and removes one for the GIF. The
  // "--" keeps the input path from being read as an option.
  const Case cases[] = {
      {gif, "gif", true, "gif2webp", {"-o", out, "--", gif}},
      {gif, "gif", false, "gif2webp", {"-lossy", "-o", out, "--", gif}},
      {jpg, "jpg", false, "cwebp", {"-o", out, "--", jpg}},
      {png, "png", true, "cwebp", {"-lossless", "-o", out, "--", png}},
  };
  for (const Case& c : cases) {
    // With the previous output gone, the RIFF read below must come from this case's encoder.
    std::filesystem::remove(out);
    Error error = CompressWebp(bin_.Path(), c.format, c.in, out, c.lossless);
    EXPECT_FALSE(error) << error.Text();
    EXPECT_EQ(ArgsOf(c.encoder), c.args);
    EXPECT_EQ(ToText(Read(out)), "RIFF");
  }
}

// An encoder that ends well (exit 0, or a failure its warning list accepts) but leaves nothing:
// no output file, an empty one, or nothing on standard output. Each is a failure of that
// encoder, with its fixed error; a recompressor that empties or deletes the quantised file too.
TEST_F(EncodersTest, AnEncoderThatWritesNothingFailsWithItsFixedError) {
  const std::string png = work_.File("in.png");
  const std::string gammaPng = work_.File("gamma.png");
  const std::string jpg = work_.File("in.jpg");
  const std::string gif = work_.File("in.gif");
  const std::string out = work_.File("out");
  WriteFile(png, MakePNG(4, 4));
  WriteFile(gammaPng,
            InsertBefore(MakePNG(4, 4), "IDAT", MakeChunk("gAMA", std::string("\0\0\xb1\x8f", 4))));
  WriteFile(jpg, MakeJPEG(4, 4));
  WriteFile(gif, MakeGIF({.screen_width = 2, .screen_height = 2, .width = 2, .height = 2}));
  // Brings both kinds of result to a plain Error, so that one table can hold them all. The branch
  // is chosen at compile time because an Error has no error() of its own to call; a successful
  // result becomes the empty Error.
  auto errorOf = [](auto result) {
    if constexpr (std::is_same_v<decltype(result), Error>) {
      return result;
    } else {
      return result ? Error() : result.error();
    }
  };
  // The call is kept as a function so that it runs only after the loop has installed the case's
  // stubs. The encoder field is the program the error must name, which is not always the first one
  // run.
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> stubs;
    std::function<Error()> run;
    std::string encoder;
  };
  const std::string dir = bin_.Path();
  // The bodies find their file by its position in the command. For pngquant-mod the second
  // argument is --output=PATH, so cut keeps what follows the equals sign; for advpng and advdef
  // the third follows -z and -3; for a lossless gif2webp the second follows -o. A bare ": >"
  // creates the file or empties it.
  const Case cases[] = {
      {"quantiser writes no file",
       {{"pngquant-mod", ""}, {"advpng", ""}},
       [&] { return CompressPng(dir, png, out); },
       "pngquant-mod"},
      {"quantiser writes an empty file",
       {{"pngquant-mod", ": > \"$(echo \"$2\" | cut -d= -f2-)\""}, {"advpng", ""}},
       [&] { return CompressPng(dir, png, out); },
       "pngquant-mod"},
      {"advpng empties the file",
       {{"pngquant-mod", kQuantiseByCopy}, {"advpng", ": > \"$3\""}},
       [&] { return CompressPng(dir, png, out); },
       "advpng"},
      {"advdef deletes the file",
       {{"pngquant-mod", kQuantiseByCopy}, {"advdef", "rm -f \"$3\""}},
       [&] { return CompressPng(dir, gammaPng, out); },
       "advdef"},
      {"cjpeg prints nothing",
       {{"cjpeg-mod", ""}},
       [&] { return errorOf(DoCjpeg(dir, jpg, kDefaultJpegQuality)); },
       "cjpeg-mod"},
      {"gifsicle writes no file",
       {{"gifsicle", ""}},
       [&] { return Gifsicle(dir, gif, out); },
       "gifsicle"},
      {"gifsicle prints nothing, its failure accepted as a warning",
       {{"gifsicle", "echo 'gifsicle: trailing garbage after GIF ignored' >&2; exit 1"}},
       [&] {
         // The empty path keeps the result on standard output. The notice makes exit status 1
         // acceptable, so the missing bytes are the only thing left to fail on.
         return errorOf(DoGifsicle(dir, gif, GifOption{"", 1, 1}));
       },
       "gifsicle"},
      {"cwebp writes no file",
       {{"cwebp", "echo 'Output: 0 bytes' >&2"}},
       [&] { return CompressWebp(dir, "jpg", jpg, out, false); },
       "cwebp"},
      {"gif2webp writes an empty file",
       {{"gif2webp", ": > \"$2\""}},
       [&] { return CompressWebp(dir, "gif", gif, out, true); },
       "gif2webp"},
  };
  for (const Case& c : cases) {
    // A file left by an earlier case could pass for this encoder's output and hide the failure.
    // The stubs are installed anew as well, since cases share program names but not bodies.
    std::filesystem::remove(out);
    for (const auto& [name, body] : c.stubs) Stub(name, body);
    Error error = c.run();
    EXPECT_EQ(error, errorNoOutput(c.encoder)) << c.what << ": " << error.Text();
    EXPECT_EQ(error.Text(), c.encoder + " wrote no output") << c.what;
    for (const auto& [name, body] : c.stubs) std::filesystem::remove(bin_.File(name + ".args"));
  }
  // A quantiser that wrote nothing is not followed by a recompressor.
  Stub("pngquant-mod", "");
  Stub("advpng", "");
  // advpng did run in one of the cases above, and Ran sees only whether its record exists.
  std::filesystem::remove(bin_.File("advpng.args"));
  EXPECT_EQ(CompressPng(dir, png, out), errorNoOutput("pngquant-mod"));
  EXPECT_FALSE(Ran("advpng"));
}

TEST(NoOutputTest, OnlyTheFixedErrorsAreNamedWithTheImage) {
  EXPECT_EQ(NameImage(errorNoOutput("gifsicle"), "photo.gif").Text(),
            "gifsicle wrote no output for photo.gif");
  EXPECT_EQ(errorNoOutput("advdef"), errorNoOutput("advdef"));  // one value per encoder
  EXPECT_NE(errorNoOutput("advdef"), errorNoOutput("advpng"));
  // The same text from elsewhere, another failure, and no failure stay as they are.
  for (const Error& other : {Error::New("gifsicle wrote no output"), errorNoOutput("not-ours"),
                             Error::New("exit status 1|broken"), Error()}) {
    // Matching is by the error value, not its text: an error made elsewhere with gifsicle's exact
    // words gets no image name. An encoder name that is not a known one passes through unchanged
    // too, and the empty Error stays empty.
    EXPECT_EQ(NameImage(other, "photo.gif"), other) << other.Text();
  }
}

TEST_F(EncodersTest, WebpRefusesOtherFormatsWithoutRunningAnything) {
  Stub("cwebp", "");
  std::string bmp = work_.File("a.bmp");
  WriteFile(bmp, MakeBMP(2, 2));
  Error error = CompressWebp(bin_.Path(), "bmp", bmp, work_.File("o.webp"), false);
  EXPECT_EQ(error.Text(), "unsupported format for webp compressions");
  // The stub would have left its record had it been started, so the refusal comes before any
  // child.
  EXPECT_FALSE(Ran("cwebp"));
}

// A bare "-x.png" could be taken for an option; "./-x.png" names the same file and cannot. An
// absolute path starts with a slash, so a dash further along is harmless.
TEST(PathArgTest, OnlyRelativePathsWithALeadingDashChange) {
  EXPECT_EQ(PathArg("-x.png"), "./-x.png");
  EXPECT_EQ(PathArg("/a/-x.png"), "/a/-x.png");
  EXPECT_EQ(PathArg("a b.png"), "a b.png");
}

}  // namespace
}  // namespace app::encoders
