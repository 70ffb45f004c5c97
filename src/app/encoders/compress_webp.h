// WebP conversion: "gif2webp" for GIF sources, "cwebp" for JPEG and PNG sources. Stateless.
#pragma once

#include <string>

#include "app/encoders/execute.h"

namespace app::encoders {

// Converts the image at `inputPath` into a WebP file at `outputPath`, lossless or lossy.
// Sources that are not JPEG, PNG or GIF fail with "unsupported format for webp compressions".
ExecuteResult CompressWebp(const std::string& inputPath, const std::string& outputPath,
                           bool lossless);

}  // namespace app::encoders
