#include "app/pipeline/target_size.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "app/base/fs.h"
#include "app/pipeline/errors.h"
#include "support/img_test_support.h"

namespace app::pipeline {
namespace {

using test_support::Bytes;
using test_support::MakePNG;
using test_support::TempDir;
using test_support::WriteFile;

// The tolerance the compression run passes: 0.05 / 0.95.
constexpr double kTolerance = 0.052631578947368425;

// ---- Band test

TEST(TargetSizeBandTest, LimitsAreInsideAndOneByteBeyondIsOut) {
  // A requested size of 800 bytes: working target 760, tolerant size 40.
  const std::int64_t target = static_cast<std::int64_t>(800 * 0.95);
  ASSERT_EQ(target, 760);
  const std::int64_t tolerant = TolerantSize(target, kTolerance);
  ASSERT_EQ(tolerant, 40);
  const struct {
    std::int64_t size;
    Band band;
  } cases[] = {
      {800, Band::kInside}, {801, Band::kTooBig},   {760, Band::kInside},
      {720, Band::kInside}, {719, Band::kTooSmall}, {300, Band::kTooSmall},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BandOf(c.size, target, tolerant), c.band) << c.size;
  }
}

// ---- Scale prediction

// Each format's predictScale inverts its fitted law A * scale^B.
TEST(TargetSizePredictTest, PredictScaleInvertsTheFittedLaw) {
  const struct {
    const char* name;
    double (*predict)(double);
    double a, b;
  } formats[] = {
      {"jpeg", predictScaleJPEG, 1.01190624, 1.44925458},
      {"png", predictScalePNG, 1.01152825, 1.67680171},
      {"gif", predictScaleGif, 1.01232135, 1.54651664},
  };
  for (const auto& f : formats) {
    for (double scale : {0.1, 0.5, 0.99}) {
      // The law itself: size ratio = A * scale^B.
      EXPECT_NEAR(f.predict(f.a * std::pow(scale, f.b)), scale, 1e-8) << f.name << " " << scale;
    }
    EXPECT_DOUBLE_EQ(f.predict(f.a), 1.0) << f.name;
    EXPECT_EQ(f.predict(0), 0.0) << f.name;
  }
}

// ---- Pixel-size search

class PredictSearchTest : public ::testing::Test {
 protected:
  // A PNG source of `width` x `height` pixels.
  std::string Source(int width, int height) {
    const std::string path = dir_.File("source.png");
    WriteFile(path, MakePNG(width, height));
    return path;
  }

  // A changeSize whose result size is `sizeOf(width, height)`; records every trial and stops
  // a runaway search after 1000 trials.
  template <typename SizeOf>
  ChangeSize Recording(SizeOf sizeOf) {
    return [this, sizeOf](std::int64_t width, std::int64_t height) -> std::expected<Trial, Error> {
      trials_.emplace_back(width, height);
      if (trials_.size() > 1000) return std::unexpected(Error::New("runaway"));
      const std::int64_t size = sizeOf(width, height);
      return Trial{Bytes{static_cast<std::uint8_t>(width), static_cast<std::uint8_t>(height)},
                   size};
    };
  }

  TempDir dir_;
  std::vector<std::pair<std::int64_t, std::int64_t>> trials_;
};

// Size proportional to the area: the search lands in the band, every trial keeps the aspect
// ratio, the first trial is at 0.99 of each side, and the bytes are the in-band trial's.
TEST_F(PredictSearchTest, AreaModelLandsInsideBandKeepingAspectRatio) {
  const std::string source = Source(2000, 1000);
  const std::int64_t target = 500'000;
  const std::int64_t tolerant = TolerantSize(target, kTolerance);
  auto area = [](std::int64_t w, std::int64_t h) { return w * h; };

  auto r = targetSizePredictSearch(source, target, tolerant, Recording(area), predictScalePNG);

  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_GE(trials_.size(), 2U);
  EXPECT_EQ(trials_.front(), std::make_pair(std::int64_t{1980}, std::int64_t{990}));
  for (const auto& [w, h] : trials_) {
    EXPECT_NEAR(static_cast<double>(w) / static_cast<double>(h), 2.0, 0.01) << w << "x" << h;
  }
  const auto [w, h] = trials_.back();
  EXPECT_EQ(BandOf(w * h, target, tolerant), Band::kInside);
  EXPECT_EQ(*r, (Bytes{static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(h)}));
}

// A first trial already inside the band only sets the upper end: another trial follows.
TEST_F(PredictSearchTest, FirstTrialInsideBandStillRunsAnotherTrial) {
  const std::string source = Source(200, 100);
  auto area = [](std::int64_t w, std::int64_t h) { return w * h; };
  const std::int64_t firstSize = 198 * 99;

  auto r =
      targetSizePredictSearch(source, firstSize, firstSize / 10, Recording(area), predictScalePNG);

  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_GE(trials_.size(), 2U);
}

// Every way the search may end without a result, each ending after a bounded number of trials.
TEST_F(PredictSearchTest, EndsWithNotFoundWhenNoTrialCanBePlaced) {
  const std::string source = Source(400, 300);
  const std::int64_t target = 10'000;
  const std::int64_t tolerant = TolerantSize(target, kTolerance);
  const std::int64_t big = 1'000'000;
  const struct {
    const char* name;
    std::function<std::int64_t(std::int64_t, std::int64_t)> sizeOf;
    PredictScale predict;
    std::size_t maxTrials;
  } cases[] = {
      // Always too big: the bracket shrinks until the next side is within 10 pixels of 0.
      {"always too big", [&](std::int64_t, std::int64_t) { return big; }, predictScaleJPEG, 999},
      // Always too small after a too-big first trial: the low end climbs to the high end.
      {"too small below", [&](std::int64_t w, std::int64_t) { return w >= 396 ? big : 1; },
       predictScaleJPEG, 999},
      // A jump from too big to too small between adjacent sides: no side lands inside.
      {"cliff", [&](std::int64_t w, std::int64_t) { return w > 200 ? big : 100; }, predictScaleJPEG,
       999},
      // Guard: a first trial below the band is the upper end; a later too-small trial with more
      // bytes than it makes the ratio negative.
      {"negative ratio",
       [&, calls = 0](std::int64_t, std::int64_t) mutable {
         return ++calls == 1 ? target / 2 : target * 8 / 10;
       },
       [](double) { return 0.5; }, 2},
      // Guard: a NaN prediction ends the search before any trial at a meaningless size.
      {"nan prediction", [&](std::int64_t, std::int64_t) { return big; },
       [](double) { return std::numeric_limits<double>::quiet_NaN(); }, 1},
      // Guard: an infinite prediction likewise.
      {"infinite prediction", [&](std::int64_t, std::int64_t) { return big; },
       [](double) { return std::numeric_limits<double>::infinity(); }, 1},
  };
  for (const auto& c : cases) {
    trials_.clear();
    auto r = targetSizePredictSearch(source, target, tolerant, Recording(c.sizeOf), c.predict);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), errorTargetSizePredictSearchNotFound)
        << c.name << ": " << r.error().Text();
    EXPECT_LE(trials_.size(), c.maxTrials) << c.name;
  }
}

// Sizes that stop enclosing the target never reach the prediction as a ratio: the search ends
// at the guard instead.
TEST_F(PredictSearchTest, GuardNeverPassesANegativeOrNonFiniteRatioToPrediction) {
  const std::string source = Source(400, 300);
  const struct {
    const char* name;
    std::vector<std::int64_t> sizes;  // sizes of successive trials (first is the upper end)
  } cases[] = {
      // The first trial (upper end) is below the band, the next too-small trial larger still.
      {"low end above the high end", {5'000, 8'000}},
      // Both ends measured the same size.
      {"equal ends", {5'000, 5'000}},
  };
  for (const auto& c : cases) {
    trials_.clear();
    std::vector<double> ratios;
    std::size_t next = 0;
    auto sizes = [&](std::int64_t, std::int64_t) {
      return c.sizes[std::min(next++, c.sizes.size() - 1)];
    };
    auto predict = [&](double ratio) {
      ratios.push_back(ratio);
      return predictScaleJPEG(ratio);
    };
    // Target 10000 with tolerance 100: 5000 too small, 20000 and 30000 too big.
    auto r = targetSizePredictSearch(source, 10'000, 100, Recording(sizes), predict);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), errorTargetSizePredictSearchNotFound)
        << c.name << ": " << r.error().Text();
    for (double ratio : ratios) {
      EXPECT_TRUE(std::isfinite(ratio) && ratio >= 0) << c.name << ": ratio " << ratio;
    }
  }
}

TEST_F(PredictSearchTest, TrialAndDecoderErrorsEndTheSearch) {
  const std::string source = Source(400, 300);
  const Error failure = Error::New("encoder failed");
  int calls = 0;
  auto failSecond = [&](std::int64_t, std::int64_t) -> std::expected<Trial, Error> {
    if (++calls == 1) return Trial{{}, 1'000'000};
    return std::unexpected(failure);
  };
  auto r = targetSizePredictSearch(source, 10'000, 500, failSecond, predictScaleJPEG);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), failure);
  EXPECT_EQ(calls, 2);

  const std::string bmp = dir_.File("picture.png");
  WriteFile(bmp, test_support::ToBytes("BM not an image"));
  calls = 0;
  r = targetSizePredictSearch(bmp, 10'000, 500, failSecond, predictScaleJPEG);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error(), errorTargetSizePredictSearchNotFound);
  EXPECT_EQ(calls, 0);
}

// ---- Quality search

TEST(QualitySearchTest, HalvesTheRangeAndKeepsTheBestResultBelowTheBand) {
  const struct {
    const char* name;
    std::int64_t bytesPerQuality;  // result size = quality * this
    std::vector<int> qualities;    // expected encodings, in order
    bool found;
    int resultQuality;
  } cases[] = {
      // 60 * 100 = 6000: inside 6000 +- 300 at once.
      {"inside at once", 100, {60}, true, 60},
      // 60 -> 12000 too big, 40 -> 8000 too big, 30 -> 6000 inside.
      {"down to 30", 200, {60, 40, 30}, true, 30},
      // Always too small: climbs 60, 80, 90, 95, 97; the best (97) is kept.
      {"always too small", 1, {60, 80, 90, 95, 97}, true, 97},
      // Always too big: 60, 40, 30, 25, 22, then the range closes with nothing.
      {"always too big", 100'000, {60, 40, 30, 25, 22}, false, 0},
  };
  for (const auto& c : cases) {
    std::vector<int> seen;
    auto encode = [&](int quality) -> std::expected<Bytes, Error> {
      seen.push_back(quality);
      return Bytes(static_cast<std::size_t>(quality * c.bytesPerQuality),
                   static_cast<std::uint8_t>(quality));
    };
    auto r = binarySearchQuality(6000, 300, 20.0F, 100.0F, encode);
    EXPECT_EQ(seen, c.qualities) << c.name;
    if (c.found) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
      ASSERT_FALSE(r->empty()) << c.name;
      EXPECT_EQ(r->front(), c.resultQuality) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), errorTargetSizeBinarySearchNotFound) << c.name;
    }
  }
}

TEST(QualitySearchTest, EncoderErrorEndsTheSearch) {
  const Error failure = Error::New("cjpeg failed");
  int calls = 0;
  auto r = binarySearchQuality(6000, 300, 20.0F, 100.0F, [&](int) -> std::expected<Bytes, Error> {
    ++calls;
    return std::unexpected(failure);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), failure);
  EXPECT_EQ(calls, 1);
}

// ---- Driver

// A strategy that reports a fixed normal size and records which search ran with what.
class FakeStrategy : public ICompress {
 public:
  std::int64_t normalSize = 0;
  bool normalWritten = false;
  Error searchError;
  std::vector<std::string> calls;

  TargetResult findBestQuality(const std::string& input, std::int64_t target, std::int64_t tolerant,
                               float minQ, float maxQ) override {
    calls.push_back(fmt::format("quality {} {} {} {} {}", input, target, tolerant, minQ, maxQ));
    if (searchError) return std::unexpected(searchError);
    return Compressed{Bytes(3, 'q'), false};
  }
  TargetResult findBestSize(const std::string& input, const std::string& output,
                            std::int64_t target, std::int64_t tolerant) override {
    calls.push_back(fmt::format("size {} {} {} {}", input, output, target, tolerant));
    if (searchError) return std::unexpected(searchError);
    return Compressed{Bytes(2, 's'), false};
  }
  TargetResult tryNormalCompress(const std::string&, const std::string& output,
                                 const std::optional<CompressOption>&) override {
    calls.push_back("normal");
    Bytes bytes(static_cast<std::size_t>(normalSize), 'n');
    if (normalWritten) {
      WriteFile(output, bytes);
      return Compressed{Bytes{'x'}, true};
    }
    return Compressed{bytes, false};
  }
};

TEST(CompressTargetSizeTest, SearchesOnlyAboveTheBandAndPicksTheSearchByPixelSize) {
  TempDir dir;
  const std::string in = dir.File("in.jpg");
  const std::string out = dir.File("out.jpg");
  const CompressOption sized{
      .targetWidth = 80, .targetHeight = 60, .minQuality = 20, .maxQuality = 100};
  const CompressOption widthOnly{.targetWidth = 80};
  const struct {
    const char* name;
    std::int64_t normalSize;
    bool written;
    std::optional<CompressOption> option;
    std::vector<std::string> calls;
    std::size_t resultSize;
  } cases[] = {
      {"inside", 800, false, std::nullopt, {"normal"}, 800},
      {"below", 300, false, std::nullopt, {"normal"}, 300},
      {"inside, file", 800, true, std::nullopt, {"normal"}, 800},
      {"above, by size",
       801,
       false,
       std::nullopt,
       {"normal", "size " + in + " " + out + " 760 40"},
       2},
      {"above, file, by size",
       801,
       true,
       widthOnly,
       {"normal", "size " + in + " " + out + " 760 40"},
       2},
      {"above, by quality", 801, false, sized, {"normal", "quality " + out + " 760 40 20 100"}, 3},
  };
  for (const auto& c : cases) {
    FakeStrategy strategy;
    strategy.normalSize = c.normalSize;
    strategy.normalWritten = c.written;
    Error error = CompressTargetSize(in, out, 760, kTolerance, c.option, strategy);
    ASSERT_FALSE(error) << c.name << ": " << error.Text();
    EXPECT_EQ(strategy.calls, c.calls) << c.name;
    auto size = app::base::fs::FileSize(out);
    ASSERT_TRUE(size.has_value()) << c.name;
    EXPECT_EQ(*size, static_cast<std::int64_t>(c.resultSize)) << c.name;
    app::base::fs::Remove(out);
  }
}

TEST(CompressTargetSizeTest, FailuresAndZeroTarget) {
  TempDir dir;
  const std::string out = dir.File("out.png");

  FakeStrategy zero;
  Error error = CompressTargetSize(dir.File("in.png"), out, 0, kTolerance, std::nullopt, zero);
  EXPECT_EQ(error, errorTargetSizeRequired);
  EXPECT_TRUE(zero.calls.empty());

  // A failing search deletes the file the normal attempt left.
  FakeStrategy failing;
  failing.normalSize = 5000;
  failing.normalWritten = true;
  failing.searchError = errorCantChangeQuality;
  error = CompressTargetSize(dir.File("in.png"), out, 760, kTolerance,
                             CompressOption{.targetWidth = 10, .targetHeight = 10}, failing);
  EXPECT_EQ(error, errorCantChangeQuality);
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace app::pipeline
