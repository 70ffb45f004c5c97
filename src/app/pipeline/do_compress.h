// One compression run on disk: picks the encoder for the content format (or the WebP
// conversion), runs it on temporary names and puts the result at the output path. The user's
// file never leaves its path: the encoders read it through a second name, and the result takes
// the output path by one atomic rename. Stateless; concurrent runs are kept apart by their names.
#pragma once

#include <string>

#include "app/base/error.h"
#include "rpc.pb.h"

namespace app::pipeline {

// `binDir`: the encoders folder. `format`: detected content format ("jpg", "png", "gif");
// `toFormat`: "", "webp_lossy" or "webp_lossless". On success the result is at `outputPath`;
// `inputPath` is never moved.
Error doCompress(const std::string& binDir, const std::string& format, const std::string& toFormat,
                 const std::string& inputPath, const std::string& outputPath,
                 const CompressOptions& options);

}  // namespace app::pipeline
