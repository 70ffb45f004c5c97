// One compression run on disk, with small scripts standing in for the encoders so the test can
// look at the folder while the encoder runs and make it fail on purpose.
#include "app/pipeline/do_compress.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <thread>

#include "app/base/settings.h"
#include "app/base/stop_token.h"
#include "app/encoders/child_process.h"
#include "app/image/codec/decode.h"
#include "app/pipeline/compress_sync.h"
#include "app/pipeline/errors.h"
#include "app/web/compress_choices.h"
#include "support/history_support.h"
#include "support/img_test_support.h"
#include "support/mounts.h"

namespace app::pipeline {
namespace {

using namespace test_support;
using image::codec::ImageFormat;

class DoCompressTest : public testing::Test {
 protected:
  // A cjpeg stand-in that lists the input's folder while it runs, then prints `output` as its
  // JPEG (or fails with `exit_code`).
  void StubCjpeg(const Bytes& output, int exit_code = 0) {
    WriteFile(bin_.File("result.jpg"), output);
    bin_.Stub("cjpeg-mod", "eval last=\\${$#}\nls -a \"$(dirname \"$last\")\" > '" +
                               bin_.File("listing") + "'\ncat '" + bin_.File("result.jpg") +
                               "'\nexit " + std::to_string(exit_code));
  }

  std::vector<std::string> Names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  Bytes Read(const std::string& path) { return ReadAll(path); }

  StubBinDir bin_;
  TempDir work_;
  LogCapture log_;
};

TEST_F(DoCompressTest, SourceStaysAtItsPathWhileTheEncoderReadsItsWorkingName) {
  Bytes source = MakeJPEG(16, 16);
  Bytes result = MakeJPEG(4, 4);
  StubCjpeg(result);
  std::string in = work_.File("photo.jpg");
  WriteFile(in, source);
  TempDir out_dir;
  std::string out = (out_dir.path() / "photo.jpg").string();

  Error error = doCompress(bin_.Path(), ImageFormat::kJpeg, in, out, Choices());
  ASSERT_FALSE(error) << error.Text();

  std::ifstream listing(bin_.File("listing"));
  std::string names((std::istreambuf_iterator<char>(listing)), {});
  static const std::regex kWorkingName(
      "(^|\n)[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.jpg\n");
  EXPECT_TRUE(std::regex_search(names, kWorkingName)) << names;
  EXPECT_NE(names.find("\nphoto.jpg\n"), std::string::npos) << "source moved away: " << names;

  EXPECT_EQ(Read(in), source);
  EXPECT_EQ(Read(out), result);
  EXPECT_EQ(Names(work_.path()), std::vector<std::string>{"photo.jpg"});
  EXPECT_EQ(Names(out_dir.path()), std::vector<std::string>{"photo.jpg"});
}

TEST_F(DoCompressTest, InPlaceResultReplacesTheSource) {
  Bytes result = MakeJPEG(4, 4);
  StubCjpeg(result);
  std::string in = work_.File("photo.jpg");
  WriteFile(in, MakeJPEG(16, 16));
  ASSERT_FALSE(doCompress(bin_.Path(), ImageFormat::kJpeg, in, in, Choices()));
  EXPECT_EQ(Read(in), result);
  EXPECT_EQ(Names(work_.path()), std::vector<std::string>{"photo.jpg"});
}

TEST_F(DoCompressTest, FailedRunLeavesTheFolderAsItWas) {
  Bytes source = MakeJPEG(16, 16);
  StubCjpeg(source, 3);
  std::string in = work_.File("photo.jpg");
  WriteFile(in, source);
  Error error = doCompress(bin_.Path(), ImageFormat::kJpeg, in, in, Choices());
  EXPECT_TRUE(error.Text().starts_with("exit status 3")) << error.Text();
  EXPECT_EQ(Read(in), source);
  EXPECT_EQ(Names(work_.path()), std::vector<std::string>{"photo.jpg"});
}

// A result that cannot take its place (a folder stands at the output name) fails the run, with the
// output path in the text, in both ways of compressing.
TEST_F(DoCompressTest, ResultThatCannotBePlacedIsAnErrorNamingTheOutput) {
  StubCjpeg(MakeJPEG(4, 4));
  Bytes source = MakeJPEG(16, 16);
  std::string in = work_.File("photo.jpg");
  WriteFile(in, source);
  TempDir out_dir;
  const std::string out = (out_dir.path() / "photo.jpg").string();
  std::filesystem::create_directories(out + "/taken");

  Error error = doCompress(bin_.Path(), ImageFormat::kJpeg, in, out, Choices());
  ASSERT_TRUE(error);
  EXPECT_NE(error.Text().find(out), std::string::npos) << error.Text();

  CompressOptions options;
  options.set_output_dir(out_dir.path().string());
  auto sync = CompressSync(bin_.Path(), in, web::ParseCompressOptions(options).value());
  ASSERT_FALSE(sync.has_value());
  EXPECT_NE(sync.error().Text().find(out), std::string::npos) << sync.error().Text();

  EXPECT_EQ(Read(in), source);
  EXPECT_EQ(Names(work_.path()), std::vector<std::string>{"photo.jpg"});
  EXPECT_EQ(Names(out_dir.path()), std::vector<std::string>{"photo.jpg"});
}

// A result beside its source takes the source's permission bits, whatever the umask says.
TEST_F(DoCompressTest, InPlaceResultKeepsTheSourcesPermissionBits) {
  StubCjpeg(MakeJPEG(4, 4));
  std::string in = work_.File("photo.jpg");
  for (mode_t mode : {0600u, 0640u, 0666u}) {
    WriteFile(in, MakeJPEG(16, 16));
    ASSERT_EQ(::chmod(in.c_str(), mode), 0);
    ASSERT_FALSE(doCompress(bin_.Path(), ImageFormat::kJpeg, in, in, Choices()));
    struct stat info {};
    ASSERT_EQ(::stat(in.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode) << std::oct << mode;
  }
}

// Every result keeps the source's modification time (a folder sorted by date keeps its order); a
// result beside its source also takes its extended attributes, even from a read-only source.
TEST_F(DoCompressTest, ResultsKeepTheSourcesDatesAndBesideItItsAttributes) {
  StubCjpeg(MakeJPEG(4, 4));
  TempDir out_dir;
  const struct {
    const char* what;
    bool in_place;
  } cases[] = {{"in place", true}, {"into another folder", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string in = work_.File("photo.jpg");
    WriteFile(in, MakeJPEG(16, 16));
    const bool attributes = SetUserAttribute(in, "user.origin", "camera");
    ASSERT_EQ(::chmod(in.c_str(), 0444), 0);
    SetFileTimes(in, kOldTimes);
    const std::string out = c.in_place ? in : (out_dir.path() / "photo.jpg").string();
    ASSERT_FALSE(doCompress(bin_.Path(), ImageFormat::kJpeg, in, out, Choices()));
    EXPECT_TRUE(SameTime(TimesOf(out).modify, kOldTimes.modify));
    if (attributes && c.in_place) {
      EXPECT_EQ(UserAttribute(out, "user.origin"), "camera");
    }
    ::chmod(in.c_str(), 0644);
  }
}

// A read-only source folder takes no working name: the working input is made in the output folder
// instead, and the run succeeds without touching the source folder.
TEST_F(DoCompressTest, ReadOnlySourceFolderWorksThroughTheOutputFolder) {
  Bytes source = MakeJPEG(16, 16);
  Bytes result = MakeJPEG(4, 4);
  StubCjpeg(result);
  std::string in = work_.File("photo.jpg");
  WriteFile(in, source);
  TempDir out_dir;
  const std::string out = (out_dir.path() / "photo.jpg").string();
  ReadOnlyFolder read_only(work_.path().string());
  if (!read_only.Mounted()) GTEST_SKIP() << read_only.Failure();

  Error error = doCompress(bin_.Path(), ImageFormat::kJpeg, in, out, Choices());
  ASSERT_FALSE(error) << error.Text();
  EXPECT_EQ(Read(out), result);
  EXPECT_EQ(Read(in), source);
  EXPECT_EQ(Names(work_.path()), std::vector<std::string>{"photo.jpg"});
  EXPECT_EQ(Names(out_dir.path()), std::vector<std::string>{"photo.jpg"});
  // The encoder read its input beside the output.
  std::ifstream listing(bin_.File("listing"));
  std::string names((std::istreambuf_iterator<char>(listing)), {});
  EXPECT_EQ(names.find("\nphoto.jpg\n"), std::string::npos) << names;

  // In place there is nowhere else to go: the old error stands.
  EXPECT_EQ(doCompress(bin_.Path(), ImageFormat::kJpeg, in, in, Choices()), errorRenameFilename);
}

// A disk that fills while the result is written: a clear error, the source intact, no partial file.
TEST_F(DoCompressTest, FullDiskLeavesTheSourceAndNoPartialFile) {
  SmallFileSystem disk(64 * 1024);
  if (!disk.Mounted()) GTEST_SKIP() << disk.Failure();
  Bytes source = MakeJPEG(16, 16);
  const std::string in = disk.File("photo.jpg");
  WriteFile(in, source);
  // The stand-in's output is bigger than the room left.
  StubCjpeg(Bytes(128 * 1024, 0xAB));

  Error error = doCompress(bin_.Path(), ImageFormat::kJpeg, in, in, Choices());
  ASSERT_TRUE(error);
  EXPECT_NE(error.Text().find("no space left on device"), std::string::npos) << error.Text();
  EXPECT_EQ(Read(in), source);
  EXPECT_EQ(Names(disk.Path()), std::vector<std::string>{"photo.jpg"});
}

TEST_F(DoCompressTest, RefusesFormatsItCannotWriteWithoutRunningAnEncoder) {
  Bytes source = MakeJPEG(8, 8);
  StubCjpeg(source);
  std::string in = work_.File("photo.jpg");
  WriteFile(in, source);
  struct Case {
    ImageFormat format;
    std::string to_format;
  };
  for (const Case& c : {Case{ImageFormat::kJpeg, "png"}, Case{ImageFormat::kJpeg, "WEBP_LOSSY"},
                        Case{ImageFormat::kBmp, ""}}) {
    CompressOptions options;
    options.set_format(c.to_format);
    EXPECT_EQ(doCompress(bin_.Path(), c.format, in, in, web::ParseCompressOptions(options).value()),
              errorFormatNotSupported)
        << image::codec::FormatName(c.format) << " -> " << c.to_format;
  }
  EXPECT_FALSE(std::filesystem::exists(bin_.File("listing")));
  EXPECT_EQ(Read(in), source);
  EXPECT_EQ(Names(work_.path()), std::vector<std::string>{"photo.jpg"});
}

// An encoder that exits 0 and writes nothing fails the run with a text that names it and the
// image, not a working name; the source stays as it was and nothing is left beside it or the
// output. In a plain run, in a conversion, and in the steps of a target-size search (where an
// empty result used to be kept as the compressed image).
TEST_F(DoCompressTest, AnEncoderThatWritesNothingFailsNamingItAndTheImage) {
  const Bytes jpeg = MakeJPEG(64, 48);
  const Bytes gif = MakeGIF({.screen_width = 8, .screen_height = 8, .width = 8, .height = 8});
  WriteFile(bin_.File("source.jpg"), jpeg);
  // Prints the JPEG (larger than any target below) the first time it runs, nothing afterwards.
  const std::string onceThenNothing = "n=$(cat '" + bin_.File("runs") +
                                      "' 2>/dev/null || echo 0)\n" + "echo $((n + 1)) > '" +
                                      bin_.File("runs") + "'\n" + "[ \"$n\" = 0 ] && cat '" +
                                      bin_.File("source.jpg") + "'\n" + "exit 0";
  CompressOptions target;
  target.set_targetsize(static_cast<std::uint64_t>(jpeg.size() / 3));
  struct Case {
    std::string what;
    std::string name;
    Bytes bytes;
    std::string encoder;
    std::string body;
    std::string toFormat;
    CompressOptions options;
  };
  const Case cases[] = {
      {"gifsicle", "anim.gif", gif, "gifsicle", "exit 0", "", {}},
      {"gifsicle in a target-size run", "anim.gif", gif, "gifsicle", "exit 0", "", target},
      {"cjpeg in a search step", "photo.jpg", jpeg, "cjpeg-mod", onceThenNothing, "", target},
      {"cwebp", "photo.jpg", jpeg, "cwebp", "exit 0", "webp_lossy", {}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(bin_.File("runs"));
    bin_.Stub(c.encoder, c.body);
    const std::string in = work_.File(c.name);
    WriteFile(in, c.bytes);
    TempDir out_dir;
    const std::string out =
        (out_dir.path() / c.name).string() + (c.toFormat.empty() ? "" : ".webp");
    CompressOptions options = c.options;
    options.set_format(c.toFormat);
    Error error =
        doCompress(bin_.Path(), c.name.ends_with(".gif") ? ImageFormat::kGif : ImageFormat::kJpeg,
                   in, out, web::ParseCompressOptions(options).value());
    EXPECT_EQ(error.Text(), c.encoder + " wrote no output for " + c.name) << c.what;
    EXPECT_EQ(Read(in), c.bytes) << c.what;
    EXPECT_EQ(Names(work_.path()), std::vector<std::string>{c.name}) << c.what;
    EXPECT_TRUE(Names(out_dir.path()).empty()) << c.what;
    if (c.body == onceThenNothing) {
      EXPECT_EQ(ToText(ReadAll(bin_.File("runs"))), "2\n") << "the search's first trial";
    }
    std::filesystem::remove(in);
  }
}

TEST_F(DoCompressTest, MissingSourceIsARenameFailureWithALogEntry) {
  Error error = doCompress(bin_.Path(), ImageFormat::kJpeg, work_.File("gone.jpg"),
                           work_.File("out.jpg"), Choices());
  EXPECT_EQ(error, errorRenameFilename);
  EXPECT_EQ(error.Text(), "RENAME_FILENAME_FAILED");
  EXPECT_NE(log_.Text().find("rename error "), std::string::npos) << log_.Text();
}

TEST_F(DoCompressTest, TargetSizeOfOneByteNeedsATarget) {
  std::string in = work_.File("photo.jpg");
  WriteFile(in, MakeJPEG(8, 8));
  CompressOptions options;
  options.set_targetsize(1);
  EXPECT_EQ(doCompress(bin_.Path(), ImageFormat::kJpeg, in, in,
                       web::ParseCompressOptions(options).value()),
            errorTargetSizeRequired);
  EXPECT_EQ(Names(work_.path()), std::vector<std::string>{"photo.jpg"});
}

TEST_F(DoCompressTest, CompressSyncReportsSizePathAndFormat) {
  Bytes result = MakeJPEG(4, 4);
  StubCjpeg(result);
  std::string in = work_.File("photo.jpg");
  WriteFile(in, MakeJPEG(16, 16));
  TempDir out_dir;
  CompressOptions options;
  options.set_output_dir(out_dir.path().string() + "/");
  options.set_format("webp_lossy");  // never read by a synchronous compression
  auto sync = CompressSync(bin_.Path(), in, web::ParseCompressOptions(options).value());
  ASSERT_TRUE(sync.has_value()) << sync.error().Text();
  EXPECT_EQ(sync->outputPath, (out_dir.path() / "photo.jpg").string());
  EXPECT_EQ(sync->format, "jpg");
  EXPECT_EQ(sync->size, static_cast<std::int64_t>(result.size()));
}

TEST_F(DoCompressTest, CompressSyncRefusesOtherContentUntouched) {
  struct Case {
    std::string name;
    Bytes content;
  };
  const Case cases[] = {{"a.bmp", MakeBMP(2, 2)},
                        {"text.png", ToBytes("just some text")},
                        {"tiny.jpg", ToBytes("ab")}};
  for (const Case& c : cases) {
    std::string path = work_.File(c.name);
    WriteFile(path, c.content);
    auto sync = CompressSync(bin_.Path(), path, Choices());
    ASSERT_FALSE(sync.has_value()) << c.name;
    EXPECT_EQ(sync.error(), errorFormatNotSupported) << c.name;
    EXPECT_EQ(Read(path), c.content);
  }
}

// A target pixel size no resize may produce fails at once with its text, whether asked of the
// target-size search or not: no encoder runs, no working file is made, nothing is allocated for
// it (a 268435456 x 1 resample alone would need gigabytes of filter tables). A normal size still
// resizes.
TEST_F(DoCompressTest, TargetPixelSizeTooLargeFailsBeforeAnyWork) {
  // Stand-ins that note they ran and copy their input to their output.
  const std::string ran = bin_.File("ran");
  bin_.Stub("pngquant-mod", "touch '" + ran +
                                "'\nfor a; do case \"$a\" in --output=*) o=\"${a#--output=}\";; "
                                "esac; done\n[ \"$1\" = \"$o\" ] || cp \"$1\" \"$o\"");
  bin_.Stub("advpng", "touch '" + ran + "'");
  bin_.Stub("advdef", "touch '" + ran + "'");
  bin_.Stub("gifsicle", "touch '" + ran +
                            "'\nwhile [ \"$1\" != -o ]; do shift; done\no=\"$2\"\n"
                            "eval in=\\${$#}\ncp \"$in\" \"$o\"");
  const Bytes png = MakePNG(96, 96);
  const Bytes gif = MakeGIF({.screen_width = 96, .screen_height = 96, .width = 96, .height = 96});
  const std::string pngPath = work_.Put("photo.png", png);
  const std::string gifPath = work_.Put("anim.gif", gif);
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  const struct {
    std::string path;
    std::uint64_t width, height, targetSize;
    std::string error;  // "" for success
  } cases[] = {
      {pngPath, 268435456, 1, 1000, "target size 268435456x1 is too large"},
      {pngPath, 1, 268435456, 1000, "target size 1x268435456 is too large"},
      {gifPath, 20000, 20000, 1000, "target size 20000x20000 is too large"},
      {pngPath, 65536, 65536, 1000, "target size 65536x65536 is too large"},
      {gifPath, kMax, kMax, 1000,
       "target size 18446744073709551615x18446744073709551615 is too large"},
      // Without a target file size the pixel size is not used, but it is refused all the same.
      {pngPath, 268435456, 1, 0, "target size 268435456x1 is too large"},
      {pngPath, 48, 36, 1000000, ""},
      {gifPath, 48, 36, 1000000, ""},
  };
  TempDir out;
  for (const auto& c : cases) {
    const std::string what =
        c.path + " " + std::to_string(c.width) + "x" + std::to_string(c.height);
    std::filesystem::remove(ran);
    CompressOptions options;
    options.set_output_dir(out.path().string());
    options.set_targetsize(c.targetSize);
    options.set_targetwidth(c.width);
    options.set_targetheight(c.height);
    const auto started = std::chrono::steady_clock::now();
    auto sync = CompressSync(bin_.Path(), c.path, web::ParseCompressOptions(options).value());
    if (!c.error.empty()) {
      ASSERT_FALSE(sync.has_value()) << what;
      EXPECT_EQ(sync.error().Text(), c.error) << what;
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << what;
      EXPECT_FALSE(std::filesystem::exists(ran)) << what;
      EXPECT_TRUE(Names(out.path()).empty()) << what;
    } else {
      ASSERT_TRUE(sync.has_value()) << what << ": " << sync.error().Text();
      EXPECT_TRUE(std::filesystem::exists(ran)) << what;
    }
    EXPECT_EQ(Names(work_.path()), (std::vector<std::string>{"anim.gif", "photo.png"})) << what;
  }
  // The normal sizes came out resized: PNG by the service, GIF by the encoder's arguments.
  auto dims = image::codec::GetDimensions(out.File("photo.png"));
  ASSERT_TRUE(dims.has_value()) << dims.error().Text();
  EXPECT_EQ(dims->width, 48);
  EXPECT_EQ(dims->height, 36);
  EXPECT_EQ(Read(pngPath), png);
  EXPECT_EQ(Read(gifPath), gif);
}

// Which encoders a run starts for its choices: the output format, then the lossless mode, then
// the source's own encoder; a synchronous compression never converts.
TEST_F(DoCompressTest, TheChoicesPickTheEncoders) {
  const std::string ran = bin_.File("ran");
  const auto stub = [&](const std::string& name, const std::string& produce) {
    bin_.Stub(name, "echo " + name + " >> '" + ran + "'\n" + produce);
  };
  const std::string last = "eval last=\\${$#}\n";
  stub("cjpeg-mod", last + "cat \"$last\"");
  stub("jpegtran", last + "cat \"$last\"");
  stub("pngquant-mod",
       "for a; do case \"$a\" in --output=*) o=\"${a#--output=}\";; esac; done\n"
       "cp \"$1\" \"$o\"");
  stub("advpng", "");
  stub("advdef", "");
  stub("gifsicle", "eval in=\\${$#}\nwhile [ \"$1\" != -o ]; do shift; done\ncp \"$in\" \"$2\"");
  stub("cwebp", "while [ \"$1\" != -o ]; do shift; done\nprintf RIFF > \"$2\"");
  stub("gif2webp", "while [ \"$1\" != -o ]; do shift; done\nprintf RIFF > \"$2\"");
  stub("avifenc", last + "printf AVIF > \"$last\"");
  const std::string jpg = work_.Put("photo.jpg", MakeJPEG(8, 8));
  const std::string png = work_.Put("image.png", MakePNG(8, 8));
  const std::string gif = work_.Put(
      "still.gif",
      MakeGIF(
          {.screen_width = 4, .screen_height = 4, .width = 4, .height = 4, .second_frame = false}));
  TempDir out;
  const struct {
    std::string source, format;
    bool lossless;
    std::string encoders;  // in the order they ran
  } cases[] = {
      {jpg, "", false, "cjpeg-mod"},
      {jpg, "", true, "jpegtran"},
      {png, "", false, "pngquant-mod advpng"},
      {png, "", true, "advpng"},
      {gif, "", false, "gifsicle"},
      {gif, "", true, "gifsicle"},
      {jpg, "webp_lossless", true, "cwebp"},
      {gif, "webp_lossy", false, "gif2webp"},
      {jpg, "avif", false, "avifenc"},
      {png, "avif", false, "avifenc"},
      {gif, "avif", false, "avifenc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " format=" + c.format + (c.lossless ? " lossless" : ""));
    std::filesystem::remove(ran);
    CompressOptions options;
    options.set_format(c.format);
    options.set_lossless(c.lossless);
    const pipeline::Choices choices = web::ParseCompressOptions(options).value();
    const ImageFormat format = image::codec::SniffFile(c.source).value();
    const std::string output = out.File("result");
    Error error = doCompress(bin_.Path(), format, c.source, output, choices);
    ASSERT_FALSE(error) << error.Text();
    std::string names = ToText(ReadAll(ran));
    std::replace(names.begin(), names.end(), '\n', ' ');
    EXPECT_EQ(names, c.encoders + " ");
    EXPECT_TRUE(std::filesystem::exists(output));

    // CompressSync writes the source's own format whatever the format asks.
    std::filesystem::remove(ran);
    options.set_output_dir(out.path().string());
    auto sync = CompressSync(bin_.Path(), c.source, web::ParseCompressOptions(options).value());
    ASSERT_TRUE(sync.has_value()) << sync.error().Text();
    names = ToText(ReadAll(ran));
    EXPECT_EQ(names.find("webp"), std::string::npos) << names;
    EXPECT_EQ(names.find("avifenc"), std::string::npos) << names;
  }
}

// A synchronous compression whose caller went away: the running encoder is killed, the run is
// "cancelled" at once, nothing of it stays in either folder (not even a file the encoder made on
// its own beside its output), and the source keeps its bytes, also when compressed in place.
TEST_F(DoCompressTest, StoppedCompressSyncKillsItsEncoderAndLeavesEverythingAsItWas) {
  // pngquant stand-in: writes part of its output and a temporary file of its own next to it,
  // says it started, then takes its time.
  const std::string started = bin_.File("started");
  bin_.Stub("pngquant-mod",
            "for a; do case \"$a\" in --output=*) o=\"${a#--output=}\";; esac; done\n"
            "printf partial > \"$o\"\nprintf temp > \"$o.tmp1\"\n"
            "echo $$ > '" +
                started + "'\nexec sleep 60");
  const Bytes png = MakePNG(120, 80);
  const std::string source = work_.Put("photo.png", png);
  TempDir out;
  for (const std::string& outputDir : {out.path().string(), work_.path().string()}) {
    std::filesystem::remove(started);
    CompressOptions options;
    options.set_output_dir(outputDir);
    base::StopSource stop;
    std::thread caller_leaves([&] {
      for (int i = 0; i < 1000 && !std::filesystem::exists(started); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      stop.request_stop();
    });
    const auto begun = std::chrono::steady_clock::now();
    auto sync = CompressSync(bin_.Path(), source, web::ParseCompressOptions(options).value(),
                             stop.get_token());
    const auto took = std::chrono::steady_clock::now() - begun;
    caller_leaves.join();
    ASSERT_FALSE(sync.has_value()) << outputDir;
    EXPECT_EQ(sync.error(), encoders::errorCancelled);
    EXPECT_EQ(sync.error().Text(), "cancelled");
    EXPECT_LT(took, std::chrono::seconds(10)) << outputDir;  // the encoder would sleep a minute
    EXPECT_EQ(Read(source), png) << outputDir;
    EXPECT_EQ(Names(work_.path()), std::vector<std::string>{"photo.png"}) << outputDir;
    EXPECT_TRUE(Names(out.path()).empty()) << outputDir;
    std::ifstream pid_file(started);
    pid_t encoder = 0;
    ASSERT_TRUE(pid_file >> encoder) << outputDir;
    EXPECT_NE(::kill(encoder, 0), 0) << "encoder " << encoder << " still there";
  }

  // Stopped before it began: nothing runs at all.
  std::filesystem::remove(started);
  base::StopSource stopped;
  stopped.request_stop();
  auto sync = CompressSync(bin_.Path(), source, Choices(), stopped.get_token());
  ASSERT_FALSE(sync.has_value());
  EXPECT_EQ(sync.error(), encoders::errorCancelled);
  EXPECT_FALSE(std::filesystem::exists(started));
  EXPECT_EQ(Names(work_.path()), std::vector<std::string>{"photo.png"});
}

}  // namespace
}  // namespace app::pipeline
