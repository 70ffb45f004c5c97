/*
 * Turns a request's options into typed choices, then refuses combinations that contradict each
 * other. Parsing comes first and does not end the call: an unknown format becomes a value of its
 * own, and a refused size is stored as an error inside the choices. Only the checks on lossless,
 * format and target size return an error.
 */
#include "app/web/compress_choices.h"

#include "app/image/codec/resample.h"

namespace app::web {

const Error errorLosslessWithTargetSize =
    Error::New("lossless cannot be combined with a target size");
const Error errorLosslessWithAvif = Error::New("lossless cannot be combined with format avif");
const Error errorLosslessWithWebpLossy =
    Error::New("lossless cannot be combined with format webp_lossy");
const Error errorAvifWithTargetSize =
    Error::New("a target size cannot be combined with format avif");

namespace {

using pipeline::OutputFormat;

// The match is exact, so "AVIF" gives kUnsupported and passes the combination checks, which
// compare against kAvif and kWebpLossy alone.
OutputFormat ParseFormat(const std::string& name) {
  if (name.empty()) return OutputFormat::kSource;
  if (name == "webp_lossy") return OutputFormat::kWebpLossy;
  if (name == "webp_lossless") return OutputFormat::kWebpLossless;
  if (name == "avif") return OutputFormat::kAvif;
  return OutputFormat::kUnsupported;
}

std::expected<pipeline::ResizeTarget, Error> ParseResize(std::uint64_t width,
                                                         std::uint64_t height) {
  // Runs on the full 64-bit sides, before the casts to int, and before the zero test, so a pair it
  // refuses stays an error even when one side is 0.
  if (Error error = image::codec::CheckResizeTarget(width, height)) {
    return std::unexpected(error);
  }
  // A side of 0 asks for no resize, whatever the other side says.
  if (width == 0 || height == 0) return pipeline::ResizeTarget{};
  return pipeline::ResizeTarget{.width = static_cast<int>(width),
                                .height = static_cast<int>(height)};
}

}  // namespace

std::expected<pipeline::Choices, Error> ParseCompressOptions(const CompressOptions& options) {
  pipeline::Choices choices{.outputDir = options.output_dir(),
                            .format = ParseFormat(options.format()),
                            .targetSize = options.targetsize(),
                            .lossless = options.lossless(),
                            .resize = ParseResize(options.targetwidth(), options.targetheight()),
                            .text = options.ShortDebugString()};
  // The first match decides the error: lossless with a target size of 5000 and "avif" reports the
  // target size, not the format.
  if (choices.lossless) {
    if (choices.targetSize > 0) return std::unexpected(errorLosslessWithTargetSize);
    if (choices.format == OutputFormat::kAvif) return std::unexpected(errorLosslessWithAvif);
    if (choices.format == OutputFormat::kWebpLossy) {
      return std::unexpected(errorLosslessWithWebpLossy);
    }
  }
  if (choices.format == OutputFormat::kAvif && choices.targetSize > 0) {
    return std::unexpected(errorAvifWithTargetSize);
  }
  return choices;
}

}  // namespace app::web
