// Thumbnails of PNG, JPEG and GIF images, fitted into 120 x 120 pixels: a JPEG's embedded EXIF
// thumbnail when it has a usable one, else a scaled JPEG decode; PNG and GIF decoded and
// resampled. A thumbnail may be made in two steps, so that the memory it will take is known
// before any pixel is decoded: open the file and read its header (OpenThumbnailSource), then
// make it (MakeThumbnail of the source). The functions are stateless and safe from any thread;
// a source belongs to one caller.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "app/base/error.h"
#include "app/base/seekable_reader.h"
#include "app/image/codec/decode.h"
#include "app/image/codec/decode_config.h"

namespace app::image::thumbnail {

// "image should not produce thumbnail": the image is too large for a preview.
extern const Error ErrNoThumbnail;

// Images with more pixels than this (25 x 2^20) get no thumbnail.
inline constexpr std::uint64_t kMaxThumbnailSourcePixels = 26214400;
// The square thumbnails are fitted into, and the JPEG quality of the scaled decode.
inline constexpr int kThumbnailSize = 120;
inline constexpr int kThumbnailQuality = 75;

// An image file opened for its thumbnail: the header read and judged, no pixel decoded yet.
struct ThumbnailSource {
  std::string path;
  std::unique_ptr<base::FileReader> file;
  codec::DecodeConfig config;
  std::uint64_t file_size = 0;
};

// Opens the file at `path` and reads its header: the errors of readDecodeConfig, then
// ErrNoThumbnail above kMaxThumbnailSourcePixels. The file stays open with the source, so a
// rename or deletion of `path` afterwards does not change what the thumbnail shows.
std::expected<ThumbnailSource, Error> OpenThumbnailSource(const std::string& path);

// The most memory, in bytes, that making the thumbnail of `source` holds at once, from the header
// alone: a JPEG's or GIF's file bytes (read whole; a PNG is read as it is decoded) and the pixels
// its decoder keeps (a JPEG at its scaled-decode size, a non-interlaced PNG a few rows, an
// interlaced PNG or a GIF the whole raster), and for a PNG or GIF the ring of rows that feeds
// its resampling thread.
std::uint64_t ThumbnailMemory(const ThumbnailSource& source);

// The thumbnail of an opened source: a JPEG tries its EXIF thumbnail and on any failure the
// scaled decode; PNG and GIF are resampled (see below for each path and its errors).
std::expected<codec::Image, Error> MakeThumbnail(ThumbnailSource source);

// OpenThumbnailSource then MakeThumbnail of the source.
std::expected<codec::Image, Error> MakeThumbnail(const std::string& path);

// The JPEG's embedded EXIF thumbnail, decoded at its own size. Fails when the JPEG has none, when
// it does not decode, and with ErrNoThumbnail when its header claims more pixels than the limit.
std::expected<codec::Image, Error> ThumbnailByExif(const std::string& path);

// The JPEG decoded through the epeg layer fitted into kThumbnailSize at kThumbnailQuality.
std::expected<codec::Image, Error> ThumbnailByEpeg(const std::string& path);

// The PNG or GIF (first frame) fitted into kThumbnailSize x kThumbnailSize with the Mitchell
// filter, never enlarged. A decoding failure also prints "decode failed" on standard output.
std::expected<codec::Image, Error> ThumbnailByResize(const std::string& path);

}  // namespace app::image::thumbnail
