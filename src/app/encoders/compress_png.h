// PNG compression: palette quantisation with "pngquant-mod" (Debian's pngquant), then lossless
// recompression of the result with "advdef" (source carries sRGB/gAMA/iCCP) or "advpng" (it
// doesn't). Stateless.
#pragma once

#include <string>

#include "app/base/error.h"
#include "app/base/stop_token.h"

namespace app::encoders {

// Compresses the PNG at `fullPath` into the file `outputPath` (the two may be the same) with the
// encoders in `binDir`. When the quantiser cannot reach its minimum quality (exit status 99) the
// source is copied to `outputPath` and still recompressed losslessly. A step that leaves no file
// or an empty one at `outputPath` fails with its encoder's errorNoOutput (no_output.h). `stop`
// ends the running encoder early and starts no other ("cancelled", as in Execute).
Error CompressPng(const std::string& binDir, const std::string& fullPath,
                  const std::string& outputPath, base::StopToken stop = {});

}  // namespace app::encoders
