/*
 * Tests the lookup of web assets by name, using the placeholder image as the sample. FSByte hands
 * back a failure as a value while FSMustByte throws it, and the last test follows that exception
 * through an HttpRouter to the response. One test compares the embedded bytes with the file on
 * disk, so the source tree has to be present when the tests run.
 */
#include "app/web/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/base/fs.h"
#include "app/image/codec/decode.h"
#include "app/web/http/router.h"
#include "support/img_test_support.h"

namespace app::web {
namespace {

using http::HttpRouter;
using http::Request;
using http::Response;
using http::RouteContext;
using http::SplitTarget;

using test_support::FindChunk;
using Bytes = std::vector<std::uint8_t>;

// The placeholder file in the repository's source tree, found from this file's own path.
std::filesystem::path PlaceholderSource() {
  // The four steps up go through tests/app/web, tests/app and tests to the root. Moving this file
  // to another depth means changing their number.
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() /
         "src/app/web/assets/no-thumbnail.png";
}

TEST(AssetsTest, PlaceholderIsAn205By205IndexedGreyPng) {
  auto bytes = FSByte("/no-thumbnail.png");
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
  const Bytes png(bytes->begin(), bytes->end());
  // The 8-byte signature and the 25-byte IHDR chunk make 33 bytes, so the fixed offsets read below
  // are inside the file.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png[24], 8) << "bit depth";
  EXPECT_EQ(png[25], 3) << "colour type: indexed";
  EXPECT_NE(FindChunk(png, "gAMA"), std::string::npos);
  EXPECT_NE(FindChunk(png, "sRGB"), std::string::npos);

  auto image = app::image::codec::DecodeImage(png);
  ASSERT_TRUE(image.has_value()) << image.error().Text();
  ASSERT_EQ(image->width, 205);
  ASSERT_EQ(image->height, 205);
  int white = 0;
  for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
    const std::uint8_t* p = &image->pixels[i];
    // Holds each pixel to opaque grey between 0xCC and white; i / 4 turns the byte offset into a
    // pixel number for the message.
    ASSERT_TRUE(p[0] == p[1] && p[1] == p[2] && p[3] == 255 && p[0] >= 0xCC) << "pixel " << i / 4;
    if (p[0] == 0xFF) ++white;
  }
  EXPECT_EQ(image->pixels[0], 0xCC) << "the field is #CCCCCC";
  // The symbol and the caption are drawn in white: a few thousand pixels, far from all of them.
  EXPECT_GT(white, 1000);
  // The upper bound is 10506 of the 42025 pixels.
  EXPECT_LT(white, 205 * 205 / 4);
}

TEST(AssetsTest, EmbeddedBytesAreTheFileInTheSourceTree) {
  auto embedded = FSByte("/no-thumbnail.png");
  ASSERT_TRUE(embedded.has_value());
  auto local = app::base::fs::ReadFile(PlaceholderSource().string());
  ASSERT_TRUE(local.has_value()) << local.error().Text();
  EXPECT_TRUE(std::ranges::equal(*local, *embedded))
      << "regenerate with scripts/make_placeholder.py";
}

TEST(AssetsTest, NamesAreCleanedBeforeTheLookup) {
  auto expected = FSByte("/no-thumbnail.png");
  ASSERT_TRUE(expected.has_value());
  // The spellings differ only in repeated slashes and dot segments, and a climb above the root
  // stops at the root.
  for (const char* name : {"//no-thumbnail.png", "/./no-thumbnail.png", "/x/../no-thumbnail.png",
                           "/../no-thumbnail.png"}) {
    auto bytes = FSByte(name);
    ASSERT_TRUE(bytes.has_value()) << name;
    EXPECT_TRUE(std::ranges::equal(*bytes, *expected)) << name;
  }
  // Cleaning does not supply a missing leading slash or fold case, and the root itself is not a
  // file.
  for (const char* name : {"no-thumbnail.png", "/no-thumbnail.PNG", "/missing.png", "", "/"}) {
    auto bytes = FSByte(name);
    ASSERT_FALSE(bytes.has_value()) << name;
    EXPECT_TRUE(bytes.error() == ErrAssetNotExist()) << name;
    EXPECT_EQ(bytes.error().Text(), "file does not exist");
  }
}

TEST(AssetsTest, MustByteFailureIsAnsweredWith500ByTheRouter) {
  EXPECT_TRUE(std::ranges::equal(FSMustByte("/no-thumbnail.png"), *FSByte("/no-thumbnail.png")));
  try {
    FSMustByte("/missing.png");
    // Reached only when FSMustByte returns instead of throwing.
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "file does not exist");
  }

  HttpRouter router(false);
  router.Handle("GET", "/asset", "asset", [](RouteContext& context) {
    // The throw leaves the handler before the body is assigned, which is why the response body is
    // expected to be empty.
    auto bytes = FSMustByte("/missing.png");
    context.response.body.assign(bytes.begin(), bytes.end());
  });
  Request request;
  request.method = "GET";
  request.target = "/asset";
  SplitTarget(request.target, request);
  // Both captures end before the first expectation, so a failing check still prints normally. The
  // cause is looked for in stderr, while the client sees only the status.
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  Response response = router.Serve(request).value();
  testing::internal::GetCapturedStdout();
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "");
  EXPECT_NE(report.find("file does not exist"), std::string::npos) << report;
}

}  // namespace
}  // namespace app::web
