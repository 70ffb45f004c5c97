// The options of a request read once into typed choices: the format names, the pixel size (kept
// as its refusal when no resize may produce it), and the text the log lines print.
#include "app/web/compress_choices.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace app::web {
namespace {

using pipeline::OutputFormat;

TEST(CompressChoicesTest, FormatNamesAreExactAndEveryOtherValueIsUnsupported) {
  const struct {
    std::string name;
    OutputFormat format;
  } cases[] = {
      {"", OutputFormat::kSource},
      {"webp_lossy", OutputFormat::kWebpLossy},
      {"webp_lossless", OutputFormat::kWebpLossless},
      {"avif", OutputFormat::kAvif},
      {"AVIF", OutputFormat::kUnsupported},
      {"WEBP_LOSSY", OutputFormat::kUnsupported},
      {"webp_lossy ", OutputFormat::kUnsupported},
      {"webp", OutputFormat::kUnsupported},
      {"png", OutputFormat::kUnsupported},
      {"jpg", OutputFormat::kUnsupported},
  };
  for (const auto& c : cases) {
    CompressOptions options;
    options.set_format(c.name);
    EXPECT_EQ(ParseCompressOptions(options)->format, c.format) << '"' << c.name << '"';
  }
}

TEST(CompressChoicesTest, PixelSizeIsKeptOrRefusedWithItsText) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  const struct {
    std::uint64_t width, height;
    int keptWidth, keptHeight;  // when accepted
    std::string refusal;        // "" when accepted
  } cases[] = {
      {0, 0, 0, 0, ""},
      {640, 480, 640, 480, ""},
      {65535, 1, 65535, 1, ""},
      // One side 0 asks for no resize, however large the other.
      {kMax, 0, 0, 0, ""},
      {0, 300, 0, 0, ""},
      {65536, 1, 0, 0, "target size 65536x1 is too large"},
      {20000, 20000, 0, 0, "target size 20000x20000 is too large"},
      {kMax, kMax, 0, 0, "target size 18446744073709551615x18446744073709551615 is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    CompressOptions options;
    options.set_targetwidth(c.width);
    options.set_targetheight(c.height);
    const pipeline::Choices choices = ParseCompressOptions(options).value();
    if (c.refusal.empty()) {
      ASSERT_TRUE(choices.resize.has_value()) << choices.resize.error().Text();
      EXPECT_EQ(choices.resize->width, c.keptWidth);
      EXPECT_EQ(choices.resize->height, c.keptHeight);
    } else {
      ASSERT_FALSE(choices.resize.has_value());
      EXPECT_EQ(choices.resize.error().Text(), c.refusal);
    }
  }
}

TEST(CompressChoicesTest, OtherFieldsAndTheTextAreTheRequestsOwn) {
  CompressOptions options;
  options.set_output_dir("/out/put");
  options.set_format("png");
  options.set_targetsize(123456);
  const pipeline::Choices choices = ParseCompressOptions(options).value();
  EXPECT_EQ(choices.outputDir, "/out/put");
  EXPECT_EQ(choices.targetSize, 123456u);
  // The unknown name survives in the text, as the request carried it.
  EXPECT_EQ(choices.text, options.ShortDebugString());
  EXPECT_NE(choices.text.find("\"png\""), std::string::npos) << choices.text;
  EXPECT_EQ(ParseCompressOptions(CompressOptions())->text, "");
}

// Lossless keeps every pixel, which neither a size search nor a lossy format can; AVIF has no
// size search. Those are refused before anything runs; every other pairing is taken.
TEST(CompressChoicesTest, ChoicesThatContradictEachOtherAreRefused) {
  const struct {
    std::string format;
    bool lossless;
    std::uint64_t targetSize;
    const Error* refusal;  // null when taken
  } cases[] = {
      {"", true, 0, nullptr},
      {"webp_lossless", true, 0, nullptr},
      {"png", true, 0, nullptr},  // refused by the run as FORMAT_NOT_SUPPORTED, as without lossless
      {"avif", false, 0, nullptr},
      {"webp_lossy", false, 5000, nullptr},
      {"", true, 5000, &errorLosslessWithTargetSize},
      {"avif", true, 5000, &errorLosslessWithTargetSize},
      {"avif", true, 0, &errorLosslessWithAvif},
      {"webp_lossy", true, 0, &errorLosslessWithWebpLossy},
      {"avif", false, 5000, &errorAvifWithTargetSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("format=" + c.format + (c.lossless ? " lossless" : "") +
                 " targetSize=" + std::to_string(c.targetSize));
    CompressOptions options;
    options.set_format(c.format);
    options.set_lossless(c.lossless);
    options.set_targetsize(c.targetSize);
    auto choices = ParseCompressOptions(options);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(choices.has_value()) << choices.error().Text();
      EXPECT_EQ(choices->lossless, c.lossless);
    } else {
      ASSERT_FALSE(choices.has_value());
      EXPECT_EQ(choices.error(), *c.refusal) << choices.error().Text();
    }
  }
  EXPECT_EQ(errorLosslessWithTargetSize.Text(), "lossless cannot be combined with a target size");
  EXPECT_EQ(errorLosslessWithAvif.Text(), "lossless cannot be combined with format avif");
  EXPECT_EQ(errorAvifWithTargetSize.Text(), "a target size cannot be combined with format avif");
}

}  // namespace
}  // namespace app::web
