// One compression run on disk: picks the encoder for the content format (or the WebP or AVIF
// conversion, or the lossless mode), runs it on temporary names and puts the result at the output
// path. The user's file never leaves its path: the encoders read it through a second name, and the
// result takes the output path by one atomic rename. Stateless; concurrent runs are kept apart by
// their names.
#pragma once

#include <string>

#include "app/base/error.h"
#include "app/base/stop_token.h"
#include "app/image/codec/format.h"
#include "app/pipeline/choices.h"

namespace app::pipeline {

// Runs one compression of `choices` (a run admitted by Admit) with the encoders in `binDir`.
// `format`: the source's content format (JPEG, PNG or GIF). Without a target size the requested
// output format picks the encoder (kUnsupported fails "FORMAT_NOT_SUPPORTED" once the working
// input is made), and the source's own format is written lossily or, with choices.lossless,
// keeping every pixel; with a target size, the target-size search keeps the source format. A
// refused pixel size fails at once with its refusal. On success the result is at `outputPath`;
// `inputPath` is never moved. A failed run removes every working file it made (an encoder killed
// part-way may leave files of its own under the run's working names). An encoder that wrote
// nothing fails it with "<encoder> wrote no output for <base name of inputPath>". `stop` kills the
// running encoder and fails the run with encoders::errorCancelled ("cancelled"); the output path is
// not touched once it is triggered.
Error doCompress(const std::string& binDir, image::codec::ImageFormat format,
                 const std::string& inputPath, const std::string& outputPath,
                 const Choices& choices, base::StopToken stop = {});

}  // namespace app::pipeline
