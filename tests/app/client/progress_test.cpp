/*
 * Compares the progress texts, which are built from plain values without a terminal: the bar, the
 * scan line and the line of a finished image.
 */
#include "app/client/progress.h"

#include <gtest/gtest.h>

namespace app::client {
namespace {

TEST(ProgressTest, BarShowsDoneTotalSavedAndTheCurrentImage) {
  // 3 of 12 fills 5 of the 20 cells, and 1536 * 1024 bytes is 1.50 MiB.
  ProgressState state{.done = 3, .total = 12, .saved = 1536 * 1024, .current = "/pics/a.jpg"};
  EXPECT_EQ(RenderBar(state, 200), "[#####...............] 3/12  saved 1.50 MiB  a.jpg");
  state.done = 12;
  state.current.clear();
  EXPECT_EQ(RenderBar(state, 200), "[####################] 12/12  saved 1.50 MiB");
  // A total of zero must give an empty bar and not a division by zero.
  EXPECT_EQ(RenderBar({.done = 0, .total = 0, .saved = 0, .current = {}}, 200),
            "[....................] 0/0  saved 0 B");
}

TEST(ProgressTest, LinesFitTheTerminalWithoutSplittingACharacter) {
  const ProgressState state{
      .done = 1, .total = 2, .saved = 0, .current = "/p/\xc3\xa9t\xc3\xa9.png"};
  const std::string full = RenderBar(state, 500);
  ASSERT_EQ(full, "[##########..........] 1/2  saved 0 B  \xc3\xa9t\xc3\xa9.png");
  // A cut through the second byte of "é" drops the whole character.
  EXPECT_EQ(RenderBar(state, 40), full.substr(0, 39));
  // The text before the name takes 39 bytes and "é" takes bytes 40 and 41, so a width of 41 keeps
  // it whole. The width is counted in bytes.
  EXPECT_EQ(RenderBar(state, 41), full.substr(0, 41));
  // Below a usable width nothing is cut.
  EXPECT_EQ(RenderBar(state, 5), full);
  EXPECT_EQ(RenderScan(1234, "/deep/folder/last.gif", 500),
            "scanning: 1234 images found (last: last.gif)");
  // Without a last image the bracketed part is left out, and a count of one takes the singular.
  EXPECT_EQ(RenderScan(1, "", 500), "scanning: 1 image found");
}

TEST(ProgressTest, PlainLineOfAFinishedImage) {
  FileResult result;
  result.path = "/home/u/pics/a.jpg";
  result.before = 2048;
  result.after = 1024;
  result.outcome = Outcome::Compressed;
  EXPECT_EQ(RenderFinished(1, 3, result, "/home/u"),
            "[1/3] pics/a.jpg: 2.00 KiB -> 1.00 KiB (50.0%)");
  // The sizes set above are still there, but a failure prints only the first line of its error.
  result.outcome = Outcome::Failed;
  result.error = "encoder said no\nsecond line";
  EXPECT_EQ(RenderFinished(2, 3, result, "/"), "[2/3] /home/u/pics/a.jpg: failed: encoder said no");
  result.outcome = Outcome::Unchanged;
  result.error = "COMPRESS_LARGER";
  EXPECT_EQ(RenderFinished(3, 3, result, "/home/u"),
            "[3/3] pics/a.jpg: result would be larger; kept the original");
}

}  // namespace
}  // namespace app::client
