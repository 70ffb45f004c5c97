#include "app/web/compress_choices.h"

#include "app/image/codec/resample.h"

namespace app::web {
namespace {

using pipeline::OutputFormat;

OutputFormat ParseFormat(const std::string& name) {
  if (name.empty()) return OutputFormat::kSource;
  if (name == "webp_lossy") return OutputFormat::kWebpLossy;
  if (name == "webp_lossless") return OutputFormat::kWebpLossless;
  return OutputFormat::kUnsupported;
}

std::expected<pipeline::ResizeTarget, Error> ParseResize(std::uint64_t width,
                                                         std::uint64_t height) {
  if (Error error = image::codec::CheckResizeTarget(width, height)) {
    return std::unexpected(error);
  }
  // A side of 0 asks for no resize, whatever the other side says.
  if (width == 0 || height == 0) return pipeline::ResizeTarget{};
  return pipeline::ResizeTarget{.width = static_cast<int>(width),
                                .height = static_cast<int>(height)};
}

}  // namespace

pipeline::Choices ParseCompressOptions(const CompressOptions& options) {
  return {.outputDir = options.output_dir(),
          .format = ParseFormat(options.format()),
          .targetSize = options.targetsize(),
          .resize = ParseResize(options.targetwidth(), options.targetheight()),
          .text = options.ShortDebugString()};
}

}  // namespace app::web
