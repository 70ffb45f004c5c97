// WebP conversion: "gif2webp" for GIF sources, "cwebp" for JPEG and PNG sources. Stateless.
#pragma once

#include <string>

#include "app/base/error.h"
#include "app/base/stop_token.h"
#include "app/image/codec/format.h"

namespace app::encoders {

// Converts the image at `inputPath`, whose content format the caller detected (`format`: JPEG,
// PNG or GIF), into a WebP file at `outputPath`, lossless or lossy, with the encoders in
// `binDir`. Other formats fail with "unsupported format for webp compressions"; no file or an
// empty one at `outputPath` with the encoder's errorNoOutput (no_output.h). `stop` ends the
// encoder early ("cancelled", as in Execute).
Error CompressWebp(const std::string& binDir, image::codec::ImageFormat format,
                   const std::string& inputPath, const std::string& outputPath, bool lossless,
                   base::StopToken stop = {});

}  // namespace app::encoders
