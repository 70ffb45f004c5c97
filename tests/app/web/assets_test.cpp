#include "app/web/assets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/img_test_support.h"
#include "app/image/codec/decode.h"
#include "app/web/http/router.h"

namespace app::web {
namespace {

using http::HttpRouter;
using http::Request;
using http::Response;
using http::RouteContext;
using http::SplitTarget;

using test_support::FindChunk;
using test_support::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Runs the working directory at `dir` while alive.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& dir)
      : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirectory() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

// The repository's src folder, found from this file's own path.
std::filesystem::path SourceFolder() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path() /
         "src";
}

TEST(AssetsTest, PlaceholderIsAn205By205IndexedGreyPng) {
  auto bytes = FSByte(false, "/no-thumbnail.png");
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
  const Bytes& png = *bytes;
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
    ASSERT_TRUE(p[0] == p[1] && p[1] == p[2] && p[3] == 255 && p[0] >= 0xCC) << "pixel " << i / 4;
    if (p[0] == 0xFF) ++white;
  }
  EXPECT_EQ(image->pixels[0], 0xCC) << "the field is #CCCCCC";
  // The symbol and the caption are drawn in white: a few thousand pixels, far from all of them.
  EXPECT_GT(white, 1000);
  EXPECT_LT(white, 205 * 205 / 4);
}

TEST(AssetsTest, EmbeddedBytesAreTheFileInTheSourceTree) {
  auto embedded = FSByte(false, "/no-thumbnail.png");
  ASSERT_TRUE(embedded.has_value());
  {
    WorkingDirectory in_src(SourceFolder());
    auto local = FSByte(true, "/no-thumbnail.png");
    ASSERT_TRUE(local.has_value()) << local.error().Text();
    EXPECT_TRUE(*local == *embedded) << "regenerate with scripts/make_placeholder.py";
  }
  TempDir empty;
  WorkingDirectory elsewhere(empty.path());
  auto missing = FSByte(true, "/no-thumbnail.png");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "open app/web/assets/no-thumbnail.png: no such file or directory");
}

TEST(AssetsTest, NamesAreCleanedBeforeTheLookup) {
  auto expected = FSByte(false, "/no-thumbnail.png");
  ASSERT_TRUE(expected.has_value());
  for (const char* name : {"//no-thumbnail.png", "/./no-thumbnail.png", "/x/../no-thumbnail.png",
                           "/../no-thumbnail.png"}) {
    auto bytes = FSByte(false, name);
    ASSERT_TRUE(bytes.has_value()) << name;
    EXPECT_TRUE(*bytes == *expected) << name;
  }
  for (const char* name : {"no-thumbnail.png", "/no-thumbnail.PNG", "/missing.png", "", "/"}) {
    for (bool local : {false, true}) {
      auto bytes = FSByte(local, name);
      ASSERT_FALSE(bytes.has_value()) << name;
      EXPECT_TRUE(bytes.error() == ErrAssetNotExist()) << name;
      EXPECT_EQ(bytes.error().Text(), "file does not exist");
    }
  }
}

// A table entry of the test's own, removed again at the end.
class ScratchAsset {
 public:
  ScratchAsset(std::string name, std::span<const std::uint8_t> bytes, std::int64_t size)
      : name_(std::move(name)) {
    assetFile& entry = assetData[name_];
    entry.compressed = bytes;
    entry.size = size;
    entry.local = "nowhere";
  }
  ~ScratchAsset() { assetData.erase(name_); }
  assetFile& entry() { return assetData.at(name_); }

 private:
  std::string name_;
};

TEST(AssetsTest, ConcurrentFirstUsesDecodeOnceAndShareTheResult) {
  static constexpr std::array<std::uint8_t, 3> kFirst = {'a', 'b', 'c'};
  static constexpr std::array<std::uint8_t, 3> kSecond = {'x', 'y', 'z'};
  ScratchAsset asset("/scratch/once.bin", kFirst, 3);

  std::atomic<bool> go{false};
  std::vector<std::expected<Bytes, Error>> results(8);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&go, &result] {
      while (!go.load()) std::this_thread::yield();
      result = FSByte(false, "/scratch//once.bin");
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, Bytes({'a', 'b', 'c'}));
  }
  EXPECT_EQ(asset.entry().name, "once.bin");

  // Later uses take the decoded bytes; the embedded ones are not looked at again.
  asset.entry().compressed = kSecond;
  auto later = FSByte(false, "/scratch/once.bin");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, Bytes({'a', 'b', 'c'}));
}

TEST(AssetsTest, DecodeFailureGoesToTheCallerThatDecoded) {
  static constexpr std::array<std::uint8_t, 3> kBytes = {'a', 'b', 'c'};
  ScratchAsset asset("/scratch/short.bin", kBytes, 4);  // claims one byte more than embedded
  auto first = FSByte(false, "/scratch/short.bin");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Text(), "asset /scratch/short.bin: 3 embedded bytes, want 4");
  auto second = FSByte(false, "/scratch/short.bin");
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->empty());
}

TEST(AssetsTest, MustByteFailureIsAnsweredWith500ByTheRouter) {
  EXPECT_EQ(FSMustByte(false, "/no-thumbnail.png"), *FSByte(false, "/no-thumbnail.png"));
  try {
    FSMustByte(false, "/missing.png");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "file does not exist");
  }

  HttpRouter router(false);
  router.Handle("GET", "/asset", "asset", [](RouteContext& context) {
    auto bytes = FSMustByte(false, "/missing.png");
    context.response.body.assign(bytes.begin(), bytes.end());
  });
  Request request;
  request.method = "GET";
  request.target = "/asset";
  SplitTarget(request.target, request);
  bool abandon = false;
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  Response response = router.Serve(request, abandon);
  testing::internal::GetCapturedStdout();
  std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "");
  EXPECT_NE(report.find("file does not exist"), std::string::npos) << report;
}

}  // namespace
}  // namespace app::web
