#include "app/pipeline/admit.h"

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
  return format;
}

}  // namespace app::pipeline
