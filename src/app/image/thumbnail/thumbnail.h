// Thumbnails of PNG, JPEG and GIF images, fitted into 120 x 120 pixels: a JPEG's embedded EXIF
// thumbnail when it has a usable one, else a scaled JPEG decode; PNG and GIF decoded and
// resampled. The functions are stateless and safe from any thread; ThumbnailLock is the one
// process-wide lock that lets callers make one thumbnail at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>

#include "app/base/error.h"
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

// Held while a thumbnail is made (before the record's lock, never after it).
std::mutex& ThumbnailLock();

// The thumbnail of the image at `path`. The header decides: errors of readDecodeConfig, then
// ErrNoThumbnail above kMaxThumbnailSourcePixels; a JPEG tries ThumbnailByExif and on any failure
// ThumbnailByEpeg; PNG and GIF go to ThumbnailByResize.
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
