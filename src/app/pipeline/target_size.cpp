#include "app/pipeline/target_size.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "app/base/console.h"
#include "app/base/fs.h"
#include "app/encoders/cjpeg.h"
#include "app/encoders/compress_png.h"
#include "app/encoders/gifsicle.h"
#include "app/image/codec/decode.h"
#include "app/image/codec/jpeg_resize.h"
#include "app/image/codec/resize_png.h"
#include "app/pipeline/errors.h"

namespace app::pipeline {

const Error errorTargetSizePredictSearchNotFound =
    Error::New("TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND");
const Error errorTargetSizeBinarySearchNotFound = Error::New("TARGET_SIZE_BINARY_SEARCH_NOT_FOUND");
const Error errorCantChangeQuality = Error::New("can't change quality to target size");

namespace {

namespace fs = base::fs;

// Fitted law per format (size ratio = A * scale^B) and the inverse exponent 1/B as used.
constexpr double kJpegA = 1.01190624;
constexpr double kJpegInvB = 0.6900098946038866;
constexpr double kPngA = 1.01152825;
constexpr double kPngInvB = 0.5963734376201227;
constexpr double kGifA = 1.01232135;
constexpr double kGifInvB = 0.6466144457391677;

// The first trial of the pixel-size search shrinks each side to this share (single precision).
constexpr float kFirstTrialShare = 0.99F;
// The pixel-size search gives up when the next longer side is this close to the bracket's low end.
constexpr double kMinSideStep = 10;
// The quality search gives up when its midpoint is this close to the range's low end.
constexpr float kMinQualityStep = 2;

bool HasPixelSize(const std::optional<CompressOption>& option) {
  return option && option->targetWidth > 0 && option->targetHeight > 0;
}

int ToInt(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<int>::max()));
}

// The trial file of a JPEG pixel-size search. It is derived from the working input name, which
// already carries the run's random UUID, so two concurrent runs (even on the same folder and the
// same source) never share a trial file; no extra unique part is needed.
std::string TryPath(const std::string& input) { return input + "try.jpg"; }

}  // namespace

Band BandOf(std::int64_t size, std::int64_t targetSize, std::int64_t tolerantSize) {
  if (size - targetSize > tolerantSize) return Band::kTooBig;
  if (targetSize - size > tolerantSize) return Band::kTooSmall;
  return Band::kInside;
}

std::int64_t TolerantSize(std::int64_t targetSize, double tolerance) {
  return static_cast<std::int64_t>(static_cast<double>(targetSize) * tolerance);
}

double predictScaleJPEG(double ratio) { return std::pow(ratio / kJpegA, kJpegInvB); }
double predictScalePNG(double ratio) { return std::pow(ratio / kPngA, kPngInvB); }
double predictScaleGif(double ratio) { return std::pow(ratio / kGifA, kGifInvB); }

std::expected<std::vector<std::uint8_t>, Error> targetSizePredictSearch(
    const std::string& input, std::int64_t targetSize, std::int64_t tolerantSize,
    const ChangeSize& changeSize, const PredictScale& predictScale) {
  auto dims = image::codec::GetDimensions(input);
  if (!dims) return std::unexpected(dims.error());
  const double w = dims->width;
  const double h = dims->height;
  const double initMax = std::max(w, h);

  const auto first =
      changeSize(static_cast<std::int64_t>(static_cast<float>(w) * kFirstTrialShare),
                 static_cast<std::int64_t>(static_cast<float>(h) * kFirstTrialShare));
  if (!first) return std::unexpected(first.error());
  const std::int64_t n = first->size;

  double min = 0;
  double minSize = 0;
  double max = initMax;
  auto maxSize = static_cast<double>(n);
  const auto target = static_cast<double>(targetSize);

  while (true) {
    const double ratio = (target - minSize) / (maxSize - minSize);
    // Termination guard. Trial sizes need not grow with the pixel size (an encoder may give a
    // smaller image more bytes), so the sizes at the two ends of the bracket can stop enclosing
    // the target: equal sizes give an infinite or NaN ratio, a low end that measured more bytes
    // than the high end gives a negative one. No next trial can be placed from such a bracket,
    // so the search ends there with the same "not found" failure as the 10-pixel rule, before
    // any trial at a meaningless size. Every other case ends too: a finite ratio in [0, 1]
    // puts each trial inside the bracket, which then shrinks until the 10-pixel rule fires; a
    // ratio above 1 is possible only while no trial has been too big, and the next too-small
    // trial then lifts the low end above the high one, after which the guard or the 10-pixel
    // rule ends the search.
    if (!std::isfinite(ratio) || ratio < 0) {
      return std::unexpected(errorTargetSizePredictSearchNotFound);
    }
    const double ps = predictScale(ratio);
    const double scale = min / initMax + (max / initMax - min / initMax) * ps;
    const double mid = initMax * scale;
    if (!std::isfinite(mid) || mid - min < kMinSideStep) {
      return std::unexpected(errorTargetSizePredictSearchNotFound);
    }

    auto trial =
        changeSize(static_cast<std::int64_t>(w * scale), static_cast<std::int64_t>(h * scale));
    if (!trial) return std::unexpected(trial.error());
    base::PrintStdout(
        fmt::format("n: {} targetSize: {} tolerantSize: {} mid,min,max: {} {} {} rs: {}\n", n,
                    targetSize, tolerantSize, mid, min, max, trial->size));
    switch (BandOf(trial->size, targetSize, tolerantSize)) {
      case Band::kTooBig:
        maxSize = static_cast<double>(trial->size);
        max = mid;
        break;
      case Band::kTooSmall:
        minSize = static_cast<double>(trial->size);
        min = mid;
        break;
      case Band::kInside:
        return std::move(trial->bytes);
    }
  }
}

std::expected<std::vector<std::uint8_t>, Error> binarySearchQuality(std::int64_t targetSize,
                                                                    std::int64_t tolerantSize,
                                                                    float minQuality,
                                                                    float maxQuality,
                                                                    const EncodeAtQuality& encode) {
  std::optional<std::vector<std::uint8_t>> best;
  float min = minQuality;
  float max = maxQuality;
  while (true) {
    const float mid = (min + max) * 0.5F;
    if (mid - min < kMinQualityStep) {
      if (best) return std::move(*best);
      return std::unexpected(errorTargetSizeBinarySearchNotFound);
    }
    auto result = encode(static_cast<int>(mid));
    if (!result) return std::unexpected(result.error());
    const auto size = static_cast<std::int64_t>(result->size());
    base::PrintStdout(fmt::format("n: {} targetSize: {} tolerantSize: {} mid,min,max: {} {} {}\n",
                                  size, targetSize, tolerantSize, mid, min, max));
    const Band band = BandOf(size, targetSize, tolerantSize);
    if (band == Band::kTooBig) {
      max = mid;
      continue;
    }
    best = *std::move(result);
    if (band == Band::kInside) return std::move(*best);
    min = mid;
  }
}

Error CompressTargetSize(const std::string& input, const std::string& output,
                         std::int64_t targetSize, double tolerance,
                         const std::optional<CompressOption>& option, ICompress& strategy) {
  if (targetSize == 0) return errorTargetSizeRequired;

  TargetResult result = strategy.tryNormalCompress(input, output, option);
  if (!result) return result.error();

  std::int64_t normalSize = static_cast<std::int64_t>(result->bytes.size());
  if (result->written) {
    auto size = fs::FileSize(output);
    if (!size) return size.error();
    normalSize = *size;
  }

  const std::int64_t tolerantSize = TolerantSize(targetSize, tolerance);
  if (BandOf(normalSize, targetSize, tolerantSize) == Band::kTooBig) {
    result = HasPixelSize(option) ? strategy.findBestQuality(output, targetSize, tolerantSize,
                                                             static_cast<float>(option->minQuality),
                                                             static_cast<float>(option->maxQuality))
                                  : strategy.findBestSize(input, output, targetSize, tolerantSize);
    if (!result) {
      fs::Remove(output);
      return result.error();
    }
  }

  if (!result->written) return fs::WriteFile(output, result->bytes);
  return {};
}

// ---- JPEG

TargetResult CompressJPEGTargetSize::findBestQuality(const std::string& input,
                                                     std::int64_t targetSize,
                                                     std::int64_t tolerantSize, float minQuality,
                                                     float maxQuality) {
  auto found = binarySearchQuality(
      targetSize, tolerantSize, minQuality, maxQuality,
      [&](int quality) { return encoders::DoCjpeg(binDir_, input, quality, stop_); });
  if (!found) return std::unexpected(found.error());
  return Compressed{*std::move(found), false};
}

TargetResult CompressJPEGTargetSize::findBestSize(const std::string& input, const std::string&,
                                                  std::int64_t targetSize,
                                                  std::int64_t tolerantSize) {
  const std::string tryPath = TryPath(input);
  auto changeSize = [&](std::int64_t width, std::int64_t height) -> std::expected<Trial, Error> {
    auto resized = image::codec::jpgResizePreserveExif(input, tryPath, ToInt(width), ToInt(height));
    if (!resized) {
      fs::Remove(tryPath);  // a failed write may have left part of it
      return std::unexpected(resized.error());
    }
    auto jpeg = encoders::DoCjpeg(binDir_, tryPath, encoders::kDefaultJpegQuality, stop_);
    fs::Remove(tryPath);
    if (!jpeg) return std::unexpected(jpeg.error());
    const auto size = static_cast<std::int64_t>(jpeg->size());
    return Trial{*std::move(jpeg), size};
  };
  auto found =
      targetSizePredictSearch(input, targetSize, tolerantSize, changeSize, predictScaleJPEG);
  if (!found) return std::unexpected(found.error());
  return Compressed{*std::move(found), false};
}

TargetResult CompressJPEGTargetSize::tryNormalCompress(
    const std::string& input, const std::string& output,
    const std::optional<CompressOption>& option) {
  if (HasPixelSize(option)) {
    auto resized = image::codec::jpgResizePreserveExif(input, output, ToInt(option->targetWidth),
                                                       ToInt(option->targetHeight));
    if (!resized) return std::unexpected(resized.error());
    auto jpeg = encoders::DoCjpeg(binDir_, output, option->initQuality, stop_);
    if (!jpeg) return std::unexpected(jpeg.error());
    return Compressed{*std::move(jpeg), false};
  }
  auto jpeg = encoders::DoCjpeg(binDir_, input, encoders::kDefaultJpegQuality, stop_);
  if (!jpeg) return std::unexpected(jpeg.error());
  return Compressed{*std::move(jpeg), false};
}

// ---- PNG

TargetResult CompressPNGTargetSize::findBestQuality(const std::string&, std::int64_t, std::int64_t,
                                                    float, float) {
  return std::unexpected(errorCantChangeQuality);
}

TargetResult CompressPNGTargetSize::findBestSize(const std::string& input,
                                                 const std::string& output, std::int64_t targetSize,
                                                 std::int64_t tolerantSize) {
  auto changeSize = [&](std::int64_t width, std::int64_t height) -> std::expected<Trial, Error> {
    auto resized = image::codec::ResizePNG(input, output, ToInt(width), ToInt(height));
    Error error = resized ? Error() : resized.error();
    if (!error) error = encoders::CompressPng(binDir_, output, output, stop_);
    if (error) {
      fs::Remove(output);
      return std::unexpected(error);
    }
    auto size = fs::FileSize(output);
    if (!size) return std::unexpected(size.error());
    return Trial{{}, *size};
  };
  auto found =
      targetSizePredictSearch(input, targetSize, tolerantSize, changeSize, predictScalePNG);
  if (!found) return std::unexpected(found.error());
  return Compressed{*std::move(found), true};
}

TargetResult CompressPNGTargetSize::tryNormalCompress(const std::string& input,
                                                      const std::string& output,
                                                      const std::optional<CompressOption>& option) {
  std::string source = input;
  if (HasPixelSize(option)) {
    auto resized = image::codec::ResizePNG(input, output, ToInt(option->targetWidth),
                                           ToInt(option->targetHeight));
    if (!resized) return std::unexpected(resized.error());
    source = output;
  }
  if (Error error = encoders::CompressPng(binDir_, source, output, stop_)) {
    return std::unexpected(error);
  }
  return Compressed{{}, true};
}

// ---- GIF

TargetResult CompressGifTargetSize::findBestQuality(const std::string&, std::int64_t, std::int64_t,
                                                    float, float) {
  return std::unexpected(errorCantChangeQuality);
}

TargetResult CompressGifTargetSize::findBestSize(const std::string& input, const std::string&,
                                                 std::int64_t targetSize,
                                                 std::int64_t tolerantSize) {
  auto changeSize = [&](std::int64_t width, std::int64_t height) -> std::expected<Trial, Error> {
    auto gif = encoders::DoGifsicle(binDir_, input, encoders::GifOption{"", width, height}, stop_);
    if (!gif) return std::unexpected(gif.error());
    const auto size = static_cast<std::int64_t>(gif->size());
    return Trial{*std::move(gif), size};
  };
  auto found =
      targetSizePredictSearch(input, targetSize, tolerantSize, changeSize, predictScaleGif);
  if (!found) return std::unexpected(found.error());
  return Compressed{*std::move(found), false};
}

TargetResult CompressGifTargetSize::tryNormalCompress(const std::string& input,
                                                      const std::string& output,
                                                      const std::optional<CompressOption>& option) {
  if (HasPixelSize(option)) {
    auto gif = encoders::DoGifsicle(
        binDir_, input, encoders::GifOption{output, option->targetWidth, option->targetHeight},
        stop_);
    if (!gif) return std::unexpected(gif.error());
    return Compressed{*std::move(gif), true};
  }
  auto gif = encoders::DoGifsicle(binDir_, input, std::nullopt, stop_);
  if (!gif) return std::unexpected(gif.error());
  return Compressed{*std::move(gif), false};
}

}  // namespace app::pipeline
