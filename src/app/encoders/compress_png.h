// PNG compression: palette quantisation with "pngquant-mod", then lossless recompression of the
// result with "advdef" (source carries sRGB/gAMA/iCCP) or "advpng" (it doesn't). Stateless.
#pragma once

#include <string>

#include "app/encoders/execute.h"

namespace app::encoders {

// Compresses the PNG at `fullPath` into the file `outputPath` (the two may be the same). The
// bytes of the result are the last tool's standard output, not an image. When the quantiser
// cannot reach its minimum quality (exit status 99) the source is copied to `outputPath` and
// still recompressed losslessly.
ExecuteResult CompressPng(const std::string& fullPath, const std::string& outputPath);

}  // namespace app::encoders
