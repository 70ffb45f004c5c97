// The choices of one compression request in typed form: where the result goes, which format it
// is written in, and the target file and pixel sizes. The RPC edge makes them once from the
// request's options (web/compress_choices.h); the records, the pipeline and the search only read
// them. A plain value, immutable once made; safe to share between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/base/error.h"

namespace app::pipeline {

// The output format a request asks for.
enum class OutputFormat {
  kSource,        // keep the source's own format (the request named none)
  kWebpLossy,     // convert to WebP, lossy
  kWebpLossless,  // convert to WebP, lossless
  kAvif,          // convert to AVIF (never with a target size: the edge refuses that)
  kUnsupported,   // a name no run can write: a run that would convert fails FORMAT_NOT_SUPPORTED
};

// What a conversion adds to the output's name (the old extension stays: photo.png.webp): ".webp"
// for the WebP formats, ".avif" for AVIF, "" for the others.
std::string_view OutputExtension(OutputFormat format);

// A pixel size that a resize may produce. Both sides are above 0, or both are 0 for "no resize".
struct ResizeTarget {
  int width = 0;
  int height = 0;
  bool Present() const { return width > 0 && height > 0; }
};

struct Choices {
  std::string outputDir;  // "" for the image's own folder
  OutputFormat format = OutputFormat::kSource;
  std::uint64_t targetSize = 0;  // requested file size in bytes; 0 for none
  // Keep every pixel (JPEG from its own coefficients, PNG without the quantiser, GIF without the
  // lossy step). Never together with a target size, AVIF or lossy WebP: the edge refuses those.
  bool lossless = false;
  // The requested pixel size, or why no resize may produce it ("target size WxH is too large").
  // A refused size fails every run of the request, whether or not a target file size makes it
  // count; Admit reports it.
  std::expected<ResizeTarget, Error> resize = ResizeTarget{};
  // The options as the request carried them, in compact text form, for the log lines.
  std::string text;
};

}  // namespace app::pipeline
