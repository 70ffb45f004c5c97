// JPEG re-encoding with mozjpeg's "cjpeg-mod", then metadata trimming of the result: XMP segments
// removed and the EXIF thumbnail cut away. Stateless.
#pragma once

#include <string>

#include "app/encoders/execute.h"

namespace app::encoders {

// Quality of a plain JPEG compression.
inline constexpr int kDefaultJpegQuality = 67;

// Re-encodes the JPEG at `fullPath` at `quality`; returns the new JPEG in memory, writes no file.
ExecuteResult DoCjpeg(const std::string& fullPath, int quality);

// DoCjpeg at the default quality, written to `outputPath`. The bytes are returned in every case.
ExecuteResult Cjpeg(const std::string& fullPath, const std::string& outputPath);

}  // namespace app::encoders
