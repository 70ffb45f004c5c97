// The content format of an image, told from its first bytes whatever its name says: the one place
// that knows the signatures (the sniffers are inline, so the parsers' fuzz targets need no more).
// Compression decisions use the four-byte rule and its names ("png", "jpg", "gif", "bmp" or "");
// the decoders use the full signatures they require. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "app/base/bytes.h"
#include "app/base/error.h"

namespace app::image::codec {

enum class ImageFormat { kUnknown, kPng, kJpeg, kGif, kBmp };

// "png", "jpg", "gif", "bmp", or "" for kUnknown.
constexpr std::string_view FormatName(ImageFormat format) {
  switch (format) {
    case ImageFormat::kPng:
      return "png";
    case ImageFormat::kJpeg:
      return "jpg";
    case ImageFormat::kGif:
      return "gif";
    case ImageFormat::kBmp:
      return "bmp";
    case ImageFormat::kUnknown:
      break;
  }
  return "";
}

// The format of a file by its first four bytes: PNG and GIF compare the whole chunk with their
// four ("\x89PNG", "GIF8"), JPEG and BMP only its first two (FF D8, "BM"). Fewer than four bytes
// are kUnknown.
inline ImageFormat SniffFormat(std::span<const std::uint8_t> head) {
  using base::StartsWith;
  using namespace std::string_view_literals;
  if (head.size() < 4) return ImageFormat::kUnknown;
  const bool four = head.size() == 4;
  if (four && StartsWith(head, "\x89PNG"sv)) return ImageFormat::kPng;
  if (StartsWith(head, "\xFF\xD8"sv)) return ImageFormat::kJpeg;
  if (four && StartsWith(head, "GIF8"sv)) return ImageFormat::kGif;
  if (StartsWith(head, "BM"sv)) return ImageFormat::kBmp;
  return ImageFormat::kUnknown;
}

// The format a decoder accepts: PNG's whole 8-byte signature, "GIF87a" or "GIF89a", or FF D8.
// Anything else (BMP included) is kUnknown.
inline ImageFormat SniffDecodable(std::span<const std::uint8_t> head) {
  using base::StartsWith;
  using namespace std::string_view_literals;
  if (StartsWith(head, "\x89PNG\r\n\x1a\n"sv)) return ImageFormat::kPng;
  if (StartsWith(head, "GIF87a"sv) || StartsWith(head, "GIF89a"sv)) return ImageFormat::kGif;
  if (StartsWith(head, "\xFF\xD8"sv)) return ImageFormat::kJpeg;
  return ImageFormat::kUnknown;
}

// The format name of a chunk (callers pass a file's first four bytes), as SniffFormat reads it.
std::string DetectBytesFormat(std::span<const std::uint8_t> chunk);

// The format of the file at `path` by its first four bytes (SniffFormat). A file shorter than four
// bytes, and a folder, is kUnknown with no error; a file that cannot be opened, or that is no
// regular file (a FIFO, device or socket is never read), is the open error (also logged as a
// warning "!!!DetectFileFormat").
std::expected<ImageFormat, Error> SniffFile(const std::string& path);

// The format name of the file at `path`, as SniffFile reads it.
std::expected<std::string, Error> DetectFileFormat(const std::string& path);

}  // namespace app::image::codec
