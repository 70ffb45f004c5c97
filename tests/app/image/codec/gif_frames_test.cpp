// Counting a GIF's frames without decoding them, up to a limit.
#include <gtest/gtest.h>

#include "app/image/codec/decode.h"
#include "support/img_test_support.h"

namespace app::image::codec {
namespace {

using namespace test_support;

// The expected count is the smaller of the frames present and the limit: the two-frame file gives
// 1 under limit 1 and 2 under limit 5. Input that is cut, or is another format, must be an error
// and not a count of zero.
TEST(CountGifFramesTest, CountsUpToTheLimitAndRefusesWhatIsNoGif) {
  const GifFrame one{
      .screen_width = 8, .screen_height = 6, .width = 8, .height = 6, .second_frame = false};
  GifFrame two = one;
  two.second_frame = true;
  // A frame placed inside the screen, interlaced, with a transparent index before it.
  const GifFrame inset{.screen_width = 8,
                       .screen_height = 6,
                       .left = 2,
                       .top = 1,
                       .width = 4,
                       .height = 3,
                       .interlaced = true,
                       .transparent = 1,
                       .second_frame = false};
  // Shared by the rows that vary the limit and by the one that keeps just its first 40 bytes.
  const Bytes animated = MakeGIF(two);
  const struct {
    std::string what;
    Bytes gif;
    int limit;
    int frames;  // -1: an error
  } cases[] = {
      {"one frame", MakeGIF(one), 2, 1},
      {"one inset interlaced frame", MakeGIF(inset), 2, 1},
      {"two frames", animated, 2, 2},
      {"two frames, limit 1", animated, 1, 1},
      {"two frames, limit 5", animated, 5, 2},
      {"header only", ToBytes("GIF89a"), 2, -1},
      {"cut in the first frame", Bytes(animated.begin(), animated.begin() + 40), 2, -1},
      {"a PNG", MakePNG(2, 2), 2, -1},
  };
  for (const auto& c : cases) {
    auto frames = CountGifFrames(c.gif, c.limit);
    // A negative count marks a row that must fail. Only the prefix of the message is compared, so
    // the detail after it may differ from row to row.
    if (c.frames < 0) {
      ASSERT_FALSE(frames.has_value()) << c.what;
      EXPECT_TRUE(frames.error().Text().starts_with("gif: "))
          << c.what << ": " << frames.error().Text();
    } else {
      ASSERT_TRUE(frames.has_value()) << c.what << ": " << frames.error().Text();
      EXPECT_EQ(*frames, c.frames) << c.what;
    }
  }
}

}  // namespace
}  // namespace app::image::codec
