/*
 * Checks how image content is recognised by its leading bytes, first on chunks in memory and then
 * on files in a temporary folder. Content that matches no signature is a successful result holding
 * an empty string, while a path that cannot be opened as a regular file is an error. The table
 * tests pair an input with the expected name; the later ones also compare the captured log, so
 * silence and noise are both part of the contract.
 */
#include "app/image/codec/format.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/img_test_support.h"
#include "support/special_files.h"

namespace app::image::codec {
namespace {

using test_support::Bytes;
using test_support::LogCapture;
using test_support::TempDir;
using test_support::ToBytes;
using test_support::WriteFile;
using namespace std::string_view_literals;

// A chunk shorter than four bytes has no format even when its signature is complete: FF D8 alone
// gives an empty string, while FF D8 00 00 gives jpg.
TEST(DetectBytesFormatTest, FirstMatchingSignatureDecides) {
  const struct {
    const char* name;
    Bytes chunk;
    std::string expected;
  } cases[] = {
      {"png", {0x89, 'P', 'N', 'G'}, "png"},
      {"jpeg JFIF", {0xFF, 0xD8, 0xFF, 0xE0}, "jpg"},
      {"jpeg, only FF D8 counts", {0xFF, 0xD8, 0x00, 0x00}, "jpg"},
      {"gif", ToBytes("GIF8"), "gif"},
      {"bmp", ToBytes("BM\x36\x00"sv), "bmp"},
      {"bmp, only BM counts", ToBytes("BMzz"), "bmp"},
      {"webp", ToBytes("RIFF"), ""},
      {"text", ToBytes("hell"), ""},
      {"GIF9 is not gif", ToBytes("GIF9"), ""},
      {"png lower-case", {0x89, 'p', 'n', 'g'}, ""},
      {"jpeg FF D9", {0xFF, 0xD9, 0xFF, 0xE0}, ""},
      {"empty", {}, ""},
      {"three png bytes", {0x89, 'P', 'N'}, ""},
      {"two jpeg bytes", {0xFF, 0xD8}, ""},
      // PNG and GIF compare the whole chunk, JPEG and BMP only a prefix.
      {"five png bytes", {0x89, 'P', 'N', 'G', 0x0D}, ""},
      {"five gif bytes", ToBytes("GIF89"), ""},
      {"five jpeg bytes", {0xFF, 0xD8, 0xFF, 0xE1, 0x00}, "jpg"},
      {"five bmp bytes", ToBytes("BM123"), "bmp"},
  };
  for (const auto& c : cases) {
    // Names the table row in a failure message, since the expectation below is the same line for
    // every row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DetectBytesFormat(c.chunk), c.expected);
  }
}

// A complete GIF must be named gif here although the five-byte chunk GIF89 is refused in the table
// above, so a file's content cannot be matched whole. Four bytes are enough for a file too, and
// three give an empty string without an error.
TEST(DetectFileFormatTest, NamesTheContentNotTheFileName) {
  const TempDir dir;
  const struct {
    const char* file;
    Bytes content;
    std::string expected;
  } cases[] = {
      {"a.png", test_support::MakePNG(3, 2), "png"},
      {"a.jpg", test_support::MakeJPEG(3, 2), "jpg"},
      {"a.gif",
       test_support::MakeGIF({.screen_width = 3, .screen_height = 2, .width = 3, .height = 2}),
       "gif"},
      {"a.bmp", test_support::MakeBMP(3, 2), "bmp"},
      {"jpeg-inside.png", test_support::MakeJPEG(3, 2), "jpg"},
      {"a.webp", ToBytes("RIFF\x24\0\0\0WEBPVP8 "sv), ""},
      {"notes.txt", ToBytes("hello, world\n"), ""},
      {"empty.png", {}, ""},
      {"three-bytes.png", {0x89, 'P', 'N'}, ""},
      {"exactly-four.gif", ToBytes("GIF8"), "gif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.File(c.file);
    WriteFile(path, c.content);
    const auto format = DetectFileFormat(path);
    ASSERT_TRUE(format.has_value()) << format.error().Text();
    EXPECT_EQ(*format, c.expected);
  }
}

TEST(DetectFileFormatTest, UnopenableFileIsTheOpenErrorAndOneWarning) {
  const TempDir dir;
  const std::string path = dir.File("missing.png");
  // Must exist before the call below, or the warning would be missed.
  LogCapture log;
  const auto format = DetectFileFormat(path);
  ASSERT_FALSE(format.has_value());
  EXPECT_EQ(format.error().Text(), "open " + path + ": no such file or directory");
  // Compares the whole captured text, so a second entry or a different level fails as well.
  EXPECT_EQ(log.Text(),
            LogCapture::Entry(app::base::log::Level::Warn,
                              "!!!DetectFileFormat " + std::string(format.error().Text())));
}

// A folder has no content, so it is in no format, quietly, as a short file is; a FIFO or device is
// never read (a FIFO without a writer would hold the caller for good): the open error.
TEST(DetectFileFormatTest, FolderIsNoFormatAndSpecialFilesAreRefused) {
  const TempDir dir;
  std::filesystem::create_directory(dir.path() / "folder.png");
  const std::string fifo = dir.File("fifo.jpg");
  test_support::MakeFifo(fifo);
  LogCapture log;
  const auto folder = DetectFileFormat(dir.File("folder.png"));
  ASSERT_TRUE(folder.has_value()) << folder.error().Text();
  EXPECT_EQ(*folder, "");
  // Checked before the special files are tried, so this covers the folder alone.
  EXPECT_EQ(log.Text(), "");
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    test_support::ExpectReturnsWithoutWriter(fifo, path, [&] {
      const auto format = DetectFileFormat(path);
      // A fatal assertion leaves just this lambda, so the loop still goes on to the next path.
      ASSERT_FALSE(format.has_value()) << path;
      EXPECT_EQ(format.error().Text(), "open " + path + ": not a regular file");
    });
  }
}

}  // namespace
}  // namespace app::image::codec
