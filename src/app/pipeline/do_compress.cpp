#include "app/pipeline/do_compress.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "app/base/fs.h"
#include "app/base/logger.h"
#include "app/encoders/cjpeg.h"
#include "app/encoders/compress_png.h"
#include "app/encoders/compress_webp.h"
#include "app/encoders/gifsicle.h"
#include "app/pipeline/errors.h"
#include "app/pipeline/target_size.h"
#include "app/pipeline/working_names.h"

namespace app::pipeline {
namespace {

namespace fs = base::fs;

// Share of the requested size that a target-size search aims at, and the tolerance around that
// target: 0.05 / 0.95 in double precision, so the top of the band stays at the requested size.
constexpr double kTargetShare = 0.95;
constexpr double kTargetTolerance = 0.05 / 0.95;
// The quality range of a JPEG search at a fixed pixel size.
constexpr int kMinJpegQuality = 20;
constexpr int kMaxJpegQuality = 100;

Error TargetSizeCompress(const std::string& binDir, const std::string& format,
                         const std::string& input, const std::string& output,
                         const CompressOptions& options) {
  // Clamped below 2^63 so that no request can overflow the conversion.
  const auto target = static_cast<std::int64_t>(
      std::min(static_cast<double>(options.targetsize()) * kTargetShare, 9.0e18));
  CompressOption option{.targetWidth = static_cast<std::int64_t>(options.targetwidth()),
                        .targetHeight = static_cast<std::int64_t>(options.targetheight())};
  if (format == "gif") {
    CompressGifTargetSize strategy(binDir);
    return CompressTargetSize(input, output, target, kTargetTolerance, option, strategy);
  }
  if (format == "jpg") {
    option.initQuality = encoders::kDefaultJpegQuality;
    option.minQuality = kMinJpegQuality;
    option.maxQuality = kMaxJpegQuality;
    CompressJPEGTargetSize strategy(binDir);
    return CompressTargetSize(input, output, target, kTargetTolerance, option, strategy);
  }
  if (format == "png") {
    CompressPNGTargetSize strategy(binDir);
    return CompressTargetSize(input, output, target, kTargetTolerance, option, strategy);
  }
  return errorFormatNotSupported;
}

Error PlainCompress(const std::string& binDir, const std::string& format,
                    const std::string& toFormat, const std::string& input,
                    const std::string& output) {
  if (toFormat == "webp_lossless")
    return encoders::CompressWebp(binDir, format, input, output, true);
  if (toFormat == "webp_lossy") return encoders::CompressWebp(binDir, format, input, output, false);
  if (!toFormat.empty()) return errorFormatNotSupported;
  if (format == "gif") return encoders::Gifsicle(binDir, input, output);
  if (format == "jpg") return encoders::Cjpeg(binDir, input, output);
  if (format == "png") return encoders::CompressPng(binDir, input, output);
  return errorFormatNotSupported;
}

// Puts a finished result in place. The rename replaces whatever stood at `outputPath` in one
// step, so a crash leaves either the old file or the complete result there.
void PlaceResult(const std::string& workingOutput, const std::string& outputPath) {
  fs::SyncFile(workingOutput);
  if (Error error = fs::Rename(workingOutput, outputPath)) {
    base::log::Warn(fmt::format("result not placed: {}", error.Text()));
    fs::Remove(workingOutput);
  }
}

}  // namespace

Error doCompress(const std::string& binDir, const std::string& format, const std::string& toFormat,
                 const std::string& inputPath, const std::string& outputPath,
                 const CompressOptions& options) {
  // Encoders run in the executables folder, so they get absolute working names.
  WorkingNames names = MakeWorkingNames(fs::AbsolutePath(inputPath), fs::AbsolutePath(outputPath));
  if (Error error = fs::LinkOrCopy(inputPath, names.input)) {
    base::log::Error(fmt::format("rename error {}", error.Text()));
    return errorRenameFilename;
  }
  base::log::Info(fmt::format("doCompress option: {}", options.ShortDebugString()));

  Error result = options.targetsize() > 0
                     ? TargetSizeCompress(binDir, format, names.input, names.output, options)
                     : PlainCompress(binDir, format, toFormat, names.input, names.output);

  fs::Remove(names.input);  // only the second name: the source stays at inputPath throughout
  if (result) {
    fs::Remove(names.output);
  } else {
    PlaceResult(names.output, outputPath);
  }
  return result;
}

}  // namespace app::pipeline
