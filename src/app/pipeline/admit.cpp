#include "app/pipeline/admit.h"

#include "app/base/fs.h"
#include "app/image/codec/decode.h"
#include "app/pipeline/errors.h"

namespace app::pipeline {

using image::codec::ImageFormat;

std::expected<ImageFormat, Error> Admit(const std::string& path, const Choices& choices) {
  auto format = image::codec::SniffFile(path);
  if (!format) return format;
  if (*format != ImageFormat::kJpeg && *format != ImageFormat::kPng &&
      *format != ImageFormat::kGif) {
    return std::unexpected(errorFormatNotSupported);
  }
  if (!choices.resize) return std::unexpected(choices.resize.error());
  // The AVIF encoder takes a GIF's first frame only: an animated GIF has no AVIF of its own here.
  if (*format == ImageFormat::kGif && choices.format == OutputFormat::kAvif) {
    auto bytes = base::fs::ReadFile(path);
    if (!bytes) return std::unexpected(bytes.error());
    auto frames = image::codec::CountGifFrames(*bytes, 2);
    if (!frames) return std::unexpected(frames.error());
    if (*frames > 1) return std::unexpected(errorFormatNotSupported);
  }
  return format;
}

}  // namespace app::pipeline
