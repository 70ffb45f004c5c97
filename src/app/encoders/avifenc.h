// AVIF conversion with "avifenc" (libavif's, AV1 through libaom): JPEG and PNG files are read by
// the encoder itself, a GIF's first frame is decoded here and handed to it as a PNG. The settings
// (speed, quantizer, chroma) were chosen by measurement on camera photos (bench/avif_settings.sh).
// Stateless.
#pragma once

#include <string>

#include "app/base/error.h"
#include "app/base/stop_token.h"
#include "app/image/codec/format.h"

namespace app::encoders {

// The encoder's speed (0 slowest to 10 fastest) and its quantizer for colour (0 lossless to 63),
// used with libaom's quantisation matrices: chosen on the camera photos of Debian's wallpaper
// packages (bench/avif_settings.sh), where they give 76 % of the service's WebP bytes at a median
// butteraugli distance below WebP's (bench/avif_vs_webp.sh).
inline constexpr int kAvifSpeed = 6;
inline constexpr int kAvifQuantizer = 27;

// Converts the image at `inputPath`, whose content format the caller detected (`format`: JPEG,
// PNG, or GIF, of which only the first frame is encoded: callers refuse animated GIFs), into an
// AVIF file at `outputPath` with the encoder in `binDir`. A JPEG's EXIF orientation becomes the
// AVIF's rotation and mirroring, which is what AVIF viewers follow; its EXIF and colour profile are
// kept, XMP is not. A GIF's frame goes through the file `outputPath` + ".png", removed on every
// way out. Other formats fail with "unsupported format for avif compressions"; no file or an
// empty one at `outputPath` with errorNoOutput("avifenc") (no_output.h). `stop` ends the encoder
// early ("cancelled", as in Execute).
Error CompressAvif(const std::string& binDir, image::codec::ImageFormat format,
                   const std::string& inputPath, const std::string& outputPath,
                   base::StopToken stop = {});

}  // namespace app::encoders
