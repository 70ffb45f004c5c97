// JPEG re-encoding with "cjpeg-mod" (the stock cjpeg of mozjpeg), then metadata trimming of the
// result: XMP segments removed and the EXIF thumbnail cut away. Stateless.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "app/base/error.h"
#include "app/base/stop_token.h"

namespace app::encoders {

// Quality of a plain JPEG compression, and of every trial of the pixel-size search.
inline constexpr int kDefaultJpegQuality = 67;

// Re-encodes the JPEG at `fullPath` at `quality` with the encoder in `binDir`; returns the new
// JPEG in memory, writes no file. A failed thumbnail cut prints a warning line and keeps the
// segment whole. Nothing on standard output is errorNoOutput (no_output.h). `stop` ends the
// encoder early ("cancelled", as in Execute).
std::expected<std::vector<std::uint8_t>, Error> DoCjpeg(const std::string& binDir,
                                                        const std::string& fullPath, int quality,
                                                        base::StopToken stop = {});

// DoCjpeg at the default quality, written to `outputPath`. A failure prints a line naming the
// output path and the error.
Error Cjpeg(const std::string& binDir, const std::string& fullPath, const std::string& outputPath,
            base::StopToken stop = {});

}  // namespace app::encoders
