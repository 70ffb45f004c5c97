// Compression to a requested file size: a normal compression first, then, when that result is
// too large, a search over the encoder quality (JPEG at a fixed pixel size) or over the pixel size
// (keeping the aspect ratio), until a result lands inside a tolerance band around the target.
// Stateless: every call owns its files and buffers; concurrent calls on different working names
// do not meet.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/base/error.h"
#include "app/base/stop_token.h"

namespace app::pipeline {

// "TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND": the pixel-size search could not place another trial.
extern const Error errorTargetSizePredictSearchNotFound;
// "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND": the quality range closed without a small enough result.
extern const Error errorTargetSizeBinarySearchNotFound;
// "can't change quality to target size": PNG and GIF have no quality to search over.
extern const Error errorCantChangeQuality;

// The options of one search. The pixel size counts only when both sides are above 0.
struct CompressOption {
  std::int64_t targetWidth = 0;
  std::int64_t targetHeight = 0;
  int initQuality = 0;
  int minQuality = 0;
  int maxQuality = 0;
};

// What one strategy step produced. `written` set: the result is already in the output file and
// `bytes` are not the image; clear: `bytes` are the image and the caller writes them.
struct Compressed {
  std::vector<std::uint8_t> bytes;
  bool written = false;
};
using TargetResult = std::expected<Compressed, Error>;

// One image format's part in the search.
class ICompress {
 public:
  virtual ~ICompress() = default;
  // Searches the quality of the image at `input` (already at its final pixel size).
  virtual TargetResult findBestQuality(const std::string& input, std::int64_t targetSize,
                                       std::int64_t tolerantSize, float minQuality,
                                       float maxQuality) = 0;
  // Searches the pixel size of the image at `input`; a file result goes to `output`.
  virtual TargetResult findBestSize(const std::string& input, const std::string& output,
                                    std::int64_t targetSize, std::int64_t tolerantSize) = 0;
  // The ordinary compression, resized first when `option` carries a pixel size.
  virtual TargetResult tryNormalCompress(const std::string& input, const std::string& output,
                                         const std::optional<CompressOption>& option) = 0;
};

class CompressJPEGTargetSize final : public ICompress {
 public:
  // Runs the encoders in `binDir`; `stop` ends a running encoder and starts no other, so the
  // search ends with "cancelled".
  explicit CompressJPEGTargetSize(std::string binDir, base::StopToken stop = {})
      : binDir_(std::move(binDir)), stop_(std::move(stop)) {}

  TargetResult findBestQuality(const std::string& input, std::int64_t targetSize,
                               std::int64_t tolerantSize, float minQuality,
                               float maxQuality) override;
  TargetResult findBestSize(const std::string& input, const std::string& output,
                            std::int64_t targetSize, std::int64_t tolerantSize) override;
  TargetResult tryNormalCompress(const std::string& input, const std::string& output,
                                 const std::optional<CompressOption>& option) override;

 private:
  std::string binDir_;
  base::StopToken stop_;
};

class CompressPNGTargetSize final : public ICompress {
 public:
  // Runs the encoders in `binDir`; `stop` ends a running encoder and starts no other, so the
  // search ends with "cancelled".
  explicit CompressPNGTargetSize(std::string binDir, base::StopToken stop = {})
      : binDir_(std::move(binDir)), stop_(std::move(stop)) {}

  TargetResult findBestQuality(const std::string& input, std::int64_t targetSize,
                               std::int64_t tolerantSize, float minQuality,
                               float maxQuality) override;
  TargetResult findBestSize(const std::string& input, const std::string& output,
                            std::int64_t targetSize, std::int64_t tolerantSize) override;
  TargetResult tryNormalCompress(const std::string& input, const std::string& output,
                                 const std::optional<CompressOption>& option) override;

 private:
  std::string binDir_;
  base::StopToken stop_;
};

class CompressGifTargetSize final : public ICompress {
 public:
  // Runs the encoders in `binDir`; `stop` ends a running encoder and starts no other, so the
  // search ends with "cancelled".
  explicit CompressGifTargetSize(std::string binDir, base::StopToken stop = {})
      : binDir_(std::move(binDir)), stop_(std::move(stop)) {}

  TargetResult findBestQuality(const std::string& input, std::int64_t targetSize,
                               std::int64_t tolerantSize, float minQuality,
                               float maxQuality) override;
  TargetResult findBestSize(const std::string& input, const std::string& output,
                            std::int64_t targetSize, std::int64_t tolerantSize) override;
  TargetResult tryNormalCompress(const std::string& input, const std::string& output,
                                 const std::optional<CompressOption>& option) override;

 private:
  std::string binDir_;
  base::StopToken stop_;
};

// Compresses `input` into `output` at about `targetSize` bytes, within targetSize * tolerance
// either way. A normal result at or below the band is kept as it is. On success the result is in
// `output`; on a search failure `output` is deleted. A target of 0 fails with
// "TARGET_SIZE_REQUIRED" before anything runs.
Error CompressTargetSize(const std::string& input, const std::string& output,
                         std::int64_t targetSize, double tolerance,
                         const std::optional<CompressOption>& option, ICompress& strategy);

// Where a result of `size` bytes lies against the band targetSize +- tolerantSize (both limits
// inside).
enum class Band { kTooSmall, kInside, kTooBig };
Band BandOf(std::int64_t size, std::int64_t targetSize, std::int64_t tolerantSize);

// targetSize * tolerance, truncated.
std::int64_t TolerantSize(std::int64_t targetSize, double tolerance);

// The inverses of each format's fitted law (size relative to the full-size result = A * scale^B):
// the scale (per side) expected to give `ratio` of the full-size result.
double predictScaleJPEG(double ratio);
double predictScalePNG(double ratio);
double predictScaleGif(double ratio);

// One trial of the pixel-size search at `width` x `height`.
struct Trial {
  std::vector<std::uint8_t> bytes;
  std::int64_t size = 0;
};
using ChangeSize =
    std::function<std::expected<Trial, Error>(std::int64_t width, std::int64_t height)>;
using PredictScale = std::function<double(double ratio)>;

// The pixel-size search over the image at `input`: brackets the longer side between trials and
// places each next trial by `predictScale`; prints one line per trial after the first. Returns the
// bytes of the first trial inside the band, the first error of `changeSize`, the decoder's error
// for an unreadable source, or "TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND".
std::expected<std::vector<std::uint8_t>, Error> targetSizePredictSearch(
    const std::string& input, std::int64_t targetSize, std::int64_t tolerantSize,
    const ChangeSize& changeSize, const PredictScale& predictScale);

// The quality search: halves [minQuality, maxQuality] with `encode` (quality -> result) until a
// result lies inside the band; prints one line per encoding. Returns the best result at or below
// the top of the band when the range closes, else "TARGET_SIZE_BINARY_SEARCH_NOT_FOUND".
using EncodeAtQuality = std::function<std::expected<std::vector<std::uint8_t>, Error>(int quality)>;
std::expected<std::vector<std::uint8_t>, Error> binarySearchQuality(std::int64_t targetSize,
                                                                    std::int64_t tolerantSize,
                                                                    float minQuality,
                                                                    float maxQuality,
                                                                    const EncodeAtQuality& encode);

}  // namespace app::pipeline
