// One compression run on disk: picks the encoder for the content format (or the WebP
// conversion), runs it on temporary names and puts the result at the output path. The user's
// file never leaves its path: the encoders read it through a second name, and the result takes
// the output path by one atomic rename. Stateless; concurrent runs are kept apart by their names.
#pragma once

#include <string>

#include "app/base/error.h"
#include "app/base/stop_token.h"
#include "rpc.pb.h"

namespace app::pipeline {

// Refuses a target pixel size that no resize may produce ("target size WxH is too large", see
// image::codec::CheckResizeTarget), whether or not a target file size makes it count.
Error CheckTargetSize(const CompressOptions& options);

// Checks the target pixel size first (CheckTargetSize), before anything is made or run.
// `binDir`: the encoders folder. `format`: detected content format ("jpg", "png", "gif");
// `toFormat`: "", "webp_lossy" or "webp_lossless". On success the result is at `outputPath`;
// `inputPath` is never moved. A failed run removes every working file it made (an encoder killed
// part-way may leave files of its own under the run's working names). An encoder that wrote
// nothing fails it with "<encoder> wrote no output for <base name of inputPath>". `stop` kills the
// running encoder and fails the run with encoders::errorCancelled ("cancelled"); the output path is
// not touched once it is triggered.
Error doCompress(const std::string& binDir, const std::string& format, const std::string& toFormat,
                 const std::string& inputPath, const std::string& outputPath,
                 const CompressOptions& options, base::StopToken stop = {});

}  // namespace app::pipeline
