#include "app/image/thumbnail/thumbnail.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "app/base/console.h"
#include "app/base/seekable_reader.h"
#include "app/image/codec/epeg.h"
#include "app/image/codec/piped_rows.h"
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

// Bytes a decode holds besides its pixels and the file: decoder state, the thumbnail itself.
constexpr std::uint64_t kWorkingBytes = std::uint64_t{256} << 10;
// Bytes per source column and row of a decode that keeps only rows: a decoded row at 16 bits per
// channel, the resampler's rows of float pixels and its filter tables.
constexpr std::uint64_t kRowBytesPerSide = 64;

// The embedded EXIF thumbnail of the JPEG read by `r`, decoded (ThumbnailByExif).
std::expected<codec::Image, Error> ExifThumbnailOf(base::SeekableReader& r) {
  const auto thumbnail = GetThumbnail(r);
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

std::optional<Dimensions> FitThumbnail(Dimensions source) {
  const Dimensions fit = FitInto(source.width, source.height, kThumbnailSize);
  if (fit.width == source.width && fit.height == source.height) return std::nullopt;
  return fit;
}

// The file from its position to its end, `size` bytes as far as it was known; a file that grew
// since is read on.
std::expected<std::vector<std::uint8_t>, Error> ReadWhole(base::SeekableReader& file,
                                                          std::uint64_t size) {
  // One byte over, so that the end is seen without growing the buffer, and a file that grew is
  // noticed.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size) + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const auto n = file.Read(std::span<std::uint8_t>(bytes).subspan(got));
    if (!n && n.error() == base::ErrEOF) break;
    if (!n) return std::unexpected(n.error());
    got += *n;
  }
  bytes.resize(got);
  if (got > size) {
    if (Error error = file.ReadRemaining(bytes)) return std::unexpected(error);
  }
  return bytes;
}

std::expected<codec::Image, Error> PrintingDecodeFailure(std::expected<codec::Image, Error> image) {
  if (!image) base::PrintStdout("decode failed\n");
  return image;
}

}  // namespace

std::expected<ThumbnailSource, Error> OpenThumbnailSource(const std::string& path) {
  auto opened = FileReader::Open(path);
  if (!opened) return std::unexpected(opened.error());
  ThumbnailSource source;
  source.path = path;
  source.file = std::move(*opened);
  const auto config = readDecodeConfigFrom(*source.file);
  if (!config) return std::unexpected(config.error());
  const auto pixels = static_cast<std::uint64_t>(config->width) * config->height;
  if (pixels > kMaxThumbnailSourcePixels) return std::unexpected(ErrNoThumbnail);
  source.config = *config;
  const auto end = source.file->Seek(0, base::Whence::kEnd);
  if (!end) return std::unexpected(end.error());
  source.file_size = static_cast<std::uint64_t>(*end);
  return source;
}

std::uint64_t ThumbnailMemory(const ThumbnailSource& source) {
  const auto width = static_cast<std::uint64_t>(source.config.width);
  const auto height = static_cast<std::uint64_t>(source.config.height);
  std::uint64_t held = kWorkingBytes + kRowBytesPerSide * (width + height);
  // A large source is resampled on a second thread, fed through a ring of rows (OpenResampled).
  if (source.config.format != codec::ImageFormat::kJpeg) {
    held += codec::PipedRowsBytes(source.config.width);
  }
  switch (source.config.format) {
    case codec::ImageFormat::kJpeg: {
      // Read whole, and decoded at the scale the epeg layer picks, up to four channels (CMYK).
      held += source.file_size;
      const auto want = codec::epeg::calcThumbnailSize(
          source.config.width, source.config.height, kThumbnailSize, codec::epeg::ScaleType::kFit);
      const auto scaled =
          codec::epeg::ScaledDecodeSizeFor({source.config.width, source.config.height},
                                           {std::clamp(want.width, 1, source.config.width),
                                            std::clamp(want.height, 1, source.config.height)});
      held += std::uint64_t{4} * static_cast<std::uint64_t>(scaled.width) *
              static_cast<std::uint64_t>(scaled.height);
      break;
    }
    case codec::ImageFormat::kPng:
      // Read from the file as it is decoded; only an interlaced PNG is decoded whole, the others
      // row by row.
      if (source.config.interlaced) held += 4 * width * height;
      break;
    default:
      // A GIF: read whole, the frame's palette indices and the RGBA raster they become.
      held += source.file_size + 5 * width * height;
      break;
  }
  return held;
}

std::expected<codec::Image, Error> MakeThumbnail(ThumbnailSource source) {
  if (const auto start = source.file->Seek(0, base::Whence::kStart); !start) {
    return std::unexpected(start.error());
  }
  if (source.config.format != codec::ImageFormat::kJpeg) {
    // Resampled while it is decoded from the open file (ThumbnailByResize).
    return PrintingDecodeFailure(
        OpenResampled(std::move(*source.file).TakeFile(), source.path, FitThumbnail));
  }
  auto bytes = ReadWhole(*source.file, source.file_size);
  if (!bytes) return std::unexpected(bytes.error());
  source.file.reset();
  BytesReader reader(*bytes);
  if (auto image = ExifThumbnailOf(reader)) return image;
  auto jpeg = codec::epeg::Thumbnail(*std::move(bytes), source.path, kThumbnailSize,
                                     kThumbnailQuality, codec::epeg::ScaleType::kFit);
  if (!jpeg) return std::unexpected(jpeg.error());
  return DecodeImage(*jpeg);
}

std::expected<codec::Image, Error> MakeThumbnail(const std::string& path) {
  auto source = OpenThumbnailSource(path);
  if (!source) return std::unexpected(source.error());
  return MakeThumbnail(*std::move(source));
}

std::expected<codec::Image, Error> ThumbnailByExif(const std::string& path) {
  auto opened = FileReader::Open(path);
  if (!opened) return std::unexpected(opened.error());
  return ExifThumbnailOf(**opened);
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
  return PrintingDecodeFailure(OpenResampled(path, FitThumbnail));
}

}  // namespace app::image::thumbnail
