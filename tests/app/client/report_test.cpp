/*
 * Checks the final report in its two forms, a table for people and one line of JSON for programs,
 * and the helpers both rest on. Result builds one image's outcome and Mixed a list with one of
 * each kind, shared by the table, totals and JSON tests. The same numbers can thus be followed
 * from the list through Sum into both outputs.
 */
#include "app/client/report.h"

#include <gtest/gtest.h>

#include <vector>

namespace app::client {
namespace {

FileResult Result(std::string path, std::int64_t before, std::int64_t after, Outcome outcome,
                  std::string error = "") {
  FileResult result;
  // Copied before the next line moves the path away; by default the output is the image itself.
  result.path = path;
  result.output = std::move(path);
  result.before = before;
  result.after = after;
  result.outcome = outcome;
  result.error = std::move(error);
  return result;
}

// A size of -1 after compression means there is no result.
std::vector<FileResult> Mixed() {
  return {Result("/pics/a.jpg", 40385, 9714, Outcome::Compressed),
          Result("/pics/tiny.png", 69, 69, Outcome::Unchanged, "COMPRESS_LARGER"),
          Result("/pics/bad.jpg", 104, -1, Outcome::Failed,
                 "exit status 1|Premature end of JPEG file\nJPEG datastream contains no image\n"),
          Result("/elsewhere/b.png", 1000, -1, Outcome::Unfinished)};
}

TEST(ReportTest, TableRowsAreNumberedAlignedAndSayWhatHappened) {
  const std::string table = FormatTable(Mixed(), "/pics");
  // The first row saves 1 - 9714 / 40385 = 75.9%. Columns are as wide as their longest entry, and
  // the error of row 3 is cut at its line break so that the row stays one line.
  EXPECT_EQ(table,
            "#  file                before     after  saved\n"
            "1  a.jpg             39.4 KiB  9.49 KiB  75.9%\n"
            "2  tiny.png              69 B      69 B      -  result would be larger; kept the "
            "original\n"
            "3  bad.jpg              104 B         -      -  failed: exit status 1|Premature end "
            "of JPEG file\n"
            "4  /elsewhere/b.png    1000 B         -      -  unfinished\n"
            "   total (4 files)   39.5 KiB  9.55 KiB  75.8%  1 compressed, 1 unchanged, 1 "
            "failed, 1 unfinished\n");
}

TEST(ReportTest, TableNamesAConvertedResultAndARestoredOriginal) {
  FileResult webp = Result("/pics/b.png", 2048, 1024, Outcome::Compressed);
  // An output that differs from the path makes the table show both names with an arrow.
  webp.output = "/pics/b.png.webp";
  FileResult restored = Result("/pics/c.gif", 4096, 1024, Outcome::Compressed);
  restored.restored = true;
  const std::string table = FormatTable(std::vector{webp, restored}, "/pics");
  EXPECT_NE(table.find("1  b.png -> b.png.webp  2.00 KiB  1.00 KiB  50.0%\n"), std::string::npos)
      << table;
  // A restored image is its original again: the table shows that size, and so do the totals.
  EXPECT_NE(
      table.find("2  c.gif                4.00 KiB  4.00 KiB      -  restored the original\n"),
      std::string::npos)
      << table;
  // Before is 2048 + 4096 = 6144 and after is 1024 + 4096 = 5120, so 1024 of 6144 bytes are saved,
  // 16.7%.
  EXPECT_NE(table.find("total (2 files)      6.00 KiB  5.00 KiB  16.7%"), std::string::npos)
      << table;
}

TEST(ReportTest, TotalsCountOnlyImagesWithAResult) {
  const Totals totals = Sum(Mixed());
  EXPECT_EQ(totals.files, 4);
  EXPECT_EQ(totals.compressed, 1);
  EXPECT_EQ(totals.unchanged, 1);
  EXPECT_EQ(totals.failed, 1);
  EXPECT_EQ(totals.unfinished, 1);
  // The 104 bytes of the failed image and the 1000 of the unfinished one are left out, or the
  // saving would be measured against images that have no result.
  EXPECT_EQ(totals.before, 40385 + 69);
  EXPECT_EQ(totals.after, 9714 + 69);
}

TEST(ReportTest, SavingAndDisplayPath) {
  EXPECT_EQ(Saving(200, 100), "50.0%");
  // No gain, a larger result and an empty file all give a dash, never a zero or negative
  // percentage.
  EXPECT_EQ(Saving(100, 100), "-");
  EXPECT_EQ(Saving(100, 150), "-");
  EXPECT_EQ(Saving(0, 0), "-");
  EXPECT_EQ(DisplayPath("/home/u/pics/a.jpg", "/home/u"), "pics/a.jpg");
  // "/home/u" is a prefix of this text but not a folder above it, so the match has to end at a
  // slash.
  EXPECT_EQ(DisplayPath("/home/user2/a.jpg", "/home/u"), "/home/user2/a.jpg");
  // The folder itself keeps its full path, since shortening it would leave nothing.
  EXPECT_EQ(DisplayPath("/home/u", "/home/u"), "/home/u");
  EXPECT_EQ(DisplayPath("/a.jpg", "/"), "/a.jpg");
}

TEST(ReportTest, JsonCarriesEveryFileTotalsAndEscapedTexts) {
  std::vector<FileResult> results = Mixed();
  // Only the path changes; the output keeps "/pics/a.jpg", which the expected text below relies
  // on.
  results[0].path = "/pics/\"quoted\"\\name\t.jpg";
  const std::string json = FormatJson(results, true);
  EXPECT_EQ(json.back(), '\n');
  // The line break inside the failed image's error has to be escaped, so the only raw one is the
  // last byte.
  EXPECT_EQ(json.find('\n'), json.size() - 1) << "one line";
  EXPECT_NE(json.find(R"({"path":"/pics/\"quoted\"\\name\t.jpg","output":"/pics/a.jpg",)"
                      R"("before":40385,"after":9714,"status":"compressed","error":null,)"
                      R"("restored":false})"),
            std::string::npos)
      << json;
  // Unlike the table, JSON carries the whole error, and a size of -1 becomes null.
  EXPECT_NE(json.find(R"("after":null,"status":"failed","error":"exit status 1|Premature end of )"
                      R"(JPEG file\nJPEG datastream contains no image\n")"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("status":"unchanged","error":"COMPRESS_LARGER")"), std::string::npos);
  EXPECT_NE(json.find(R"("status":"unfinished")"), std::string::npos);
  // The saving is 40454 - 9783 = 30671, and the second argument of FormatJson comes out as
  // "interrupted".
  EXPECT_NE(json.find(R"("totals":{"files":4,"compressed":1,"unchanged":1,"failed":1,)"
                      R"("unfinished":1,"before":40454,"after":9783,"saved":30671},)"
                      R"("interrupted":true})"),
            std::string::npos)
      << json;
}

TEST(ReportTest, JsonStringEscapesControlBytes) {
  // The literal is split because "b" is a hex digit and would be read as part of \x01. The 4
  // counts the bytes a, 01, b and 7f.
  EXPECT_EQ(JsonString(std::string("a\x01"
                                   "b\x7f",
                                   4)),
            R"("a\u0001b\u007f")");
  EXPECT_EQ(JsonString("é/ü"), "\"é/ü\"");
  EXPECT_EQ(JsonString("photo\xff.jpg"), "\"photo?.jpg\"");  // a name that is not UTF-8
}

TEST(ReportTest, PlainWordsForTheServiceFailureNames) {
  EXPECT_EQ(PlainError("COMPRESS_LARGER"), "result would be larger; kept the original");
  EXPECT_EQ(PlainError("ALREADY_COMPRESSED"), "already compressed; kept as it is");
  EXPECT_EQ(PlainError("FORMAT_NOT_SUPPORTED"), "not a PNG, JPEG or GIF image");
  // A text that is not a known name passes through unchanged.
  EXPECT_EQ(PlainError("open x: permission denied"), "open x: permission denied");
  EXPECT_EQ(OutcomeOfFailure("COMPRESS_LARGER"), Outcome::Unchanged);
  EXPECT_EQ(OutcomeOfFailure("ALREADY_COMPRESSED"), Outcome::Unchanged);
  EXPECT_EQ(OutcomeOfFailure("FORMAT_NOT_SUPPORTED"), Outcome::Failed);
  EXPECT_EQ(OutcomeOfFailure("cancelled"), Outcome::Unfinished);
  // Names match by exact case, so this is an ordinary failure.
  EXPECT_EQ(OutcomeOfFailure("compress_larger"), Outcome::Failed);
}

}  // namespace
}  // namespace app::client
