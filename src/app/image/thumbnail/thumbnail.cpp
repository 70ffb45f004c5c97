#include "app/image/thumbnail/thumbnail.h"

#include <algorithm>

#include "app/base/console.h"
#include "app/base/seekable_reader.h"
#include "app/image/codec/epeg.h"
#include "app/image/codec/resample.h"
#include "app/image/meta/exif_thumbnail.h"

namespace app::image::thumbnail {

using codec::DecodeImage;
using codec::Dimensions;
using codec::Image;
using codec::OpenResampled;
using codec::readDecodeConfig;
using codec::readDecodeConfigFrom;
using meta::GetThumbnail;

using base::BytesReader;
using base::FileReader;

const Error ErrNoThumbnail = Error::New("image should not produce thumbnail");

namespace {

// The size a `width` x `height` image is fitted to: unchanged when both sides fit, otherwise the
// width brought to the limit first and then, if still needed, the height (integer division, no
// side below 1).
Dimensions FitInto(std::int64_t width, std::int64_t height, std::int64_t limit) {
  if (width <= limit && height <= limit) {
    return {static_cast<int>(width), static_cast<int>(height)};
  }
  std::int64_t w = width;
  std::int64_t h = height;
  if (w > limit) {
    h = std::max<std::int64_t>(1, h * limit / w);
    w = limit;
  }
  if (h > limit) {
    w = std::max<std::int64_t>(1, w * limit / h);
    h = limit;
  }
  return {static_cast<int>(w), static_cast<int>(h)};
}

}  // namespace

std::mutex& ThumbnailLock() {
  static std::mutex lock;
  return lock;
}

std::expected<codec::Image, Error> MakeThumbnail(const std::string& path) {
  const auto config = readDecodeConfig(path);
  if (!config) return std::unexpected(config.error());
  const auto pixels = static_cast<std::uint64_t>(config->width) * config->height;
  if (pixels > kMaxThumbnailSourcePixels) return std::unexpected(ErrNoThumbnail);
  if (config->format != codec::ImageFormat::kJpeg) return ThumbnailByResize(path);
  if (auto image = ThumbnailByExif(path)) return image;
  return ThumbnailByEpeg(path);
}

std::expected<codec::Image, Error> ThumbnailByExif(const std::string& path) {
  auto opened = FileReader::Open(path);
  if (!opened) return std::unexpected(opened.error());
  const auto thumbnail = GetThumbnail(**opened);
  if (!thumbnail) return std::unexpected(thumbnail.error());
  // A few stored bytes can claim a huge picture: the embedded image obeys the same limit as
  // the file itself before anything is allocated for its pixels.
  BytesReader embedded(*thumbnail);
  const auto config = readDecodeConfigFrom(embedded);
  if (config &&
      static_cast<std::uint64_t>(config->width) * config->height > kMaxThumbnailSourcePixels) {
    return std::unexpected(ErrNoThumbnail);
  }
  return DecodeImage(*thumbnail);
}

std::expected<codec::Image, Error> ThumbnailByEpeg(const std::string& path) {
  auto jpeg =
      codec::epeg::Thumbnail(path, kThumbnailSize, kThumbnailQuality, codec::epeg::ScaleType::kFit);
  if (!jpeg) return std::unexpected(jpeg.error());
  return DecodeImage(*jpeg);
}

std::expected<codec::Image, Error> ThumbnailByResize(const std::string& path) {
  // Resampled while decoding, so a large PNG is never held at full size. Fitted sizes are always
  // valid, so every failure here is the decoder's.
  auto image = OpenResampled(path, [](Dimensions source) -> std::optional<Dimensions> {
    const Dimensions fit = FitInto(source.width, source.height, kThumbnailSize);
    if (fit.width == source.width && fit.height == source.height) return std::nullopt;
    return fit;
  });
  if (!image) base::PrintStdout("decode failed\n");
  return image;
}

}  // namespace app::image::thumbnail
