// WebP conversion: "gif2webp" for GIF sources, "cwebp" for JPEG and PNG sources. Stateless.
#pragma once

#include <string>

#include "app/base/error.h"
#include "app/base/stop_token.h"

namespace app::encoders {

// Converts the image at `inputPath`, whose content format the caller detected (`format`: "jpg",
// "png" or "gif"), into a WebP file at `outputPath`, lossless or lossy, with the encoders in
// `binDir`. Other formats fail with "unsupported format for webp compressions"; no file or an
// empty one at `outputPath` with the encoder's errorNoOutput (no_output.h). `stop` ends the
// encoder early ("cancelled", as in Execute).
Error CompressWebp(const std::string& binDir, const std::string& format,
                   const std::string& inputPath, const std::string& outputPath, bool lossless,
                   base::StopToken stop = {});

}  // namespace app::encoders
